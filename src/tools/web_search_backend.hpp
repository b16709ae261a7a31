// The hosted web search that the web_search tool hands its queries to: the
// provider interface's web-search backend, under the tool's own names.
#pragma once

#include "provider-api/web_search.hpp"

namespace vesk::tools::web_search {

using provider_api::WebSearchAnswer;
using provider_api::WebSearchBackend;
using provider_api::WebSearchCitation;
using SearchError = provider_api::ProviderError;

}  // namespace vesk::tools::web_search
