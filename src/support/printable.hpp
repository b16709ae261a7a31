// Text from outside vesk (a directory name, an error about someone's file, a
// plugin's own words) made safe to show on a terminal: control characters
// become visible escapes, so the text can neither move the cursor, retitle
// the window, ring the bell nor reorder what it says. Every notice and
// listing that quotes such text prints it through printable().
#pragma once

#include <string>
#include <string_view>

namespace vesk::support {

// The text with C0 and C1 control characters, DEL and the bidirectional
// controls written as escapes (\n, \r, \t, \u{1b}, \u{9b}, \u{202e}) and
// each byte that is not UTF-8 as \xff; everything else, ordinary names
// included, as it is. A bidirectional override or isolate would have the
// terminal show the text around it in another order than it is read: a line
// could then look like a harmless one while it says something else. The
// direction marks are escaped here too, though the interface draws them in
// running text: what this quotes is a name or a path, matched byte for byte,
// and an invisible mark would make two different names look the same.
std::string printable(std::string_view text);

}  // namespace vesk::support
