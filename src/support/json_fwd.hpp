// Forward declarations of the JSON reader and writer, for headers that declare
// read_json/write_json overloads of their records without pulling in the reader.
#pragma once

#include <expected>

namespace vesk::support::json {

class Node;
class Writer;
struct ReadError;

template <class T>
using Read = std::expected<T, ReadError>;

}  // namespace vesk::support::json
