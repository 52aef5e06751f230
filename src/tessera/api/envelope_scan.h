// A look at a Bot API answer that builds no tree: whether it is a plain
// acceptance (ok:true with a result the client takes), checked as strictly
// as the parser checks it. The sender reads nothing else of most answers.
#pragma once

#include <string_view>

namespace tessera {

// True when body is JSON the parser takes, an object whose "ok" is true and
// whose "result" is an object, an array or a boolean, with "description"
// and "error_code" (when present) of the types they are read as. False for
// anything else, also for some valid answers (numbers with a fraction or an
// exponent, escaped top-level keys, a byte order mark): the whole parse
// reads those.
bool IsPlainAcceptance(std::string_view body);

}  // namespace tessera
