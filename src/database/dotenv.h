// The ".env" configuration files: KEY=value statements loaded into the process
// environment at start-up without overriding variables that already exist.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace database {

// Parses one file's content into (key, value) pairs in the order the keys first
// appear; a key given twice keeps its last value. A syntax error is an error
// value of kind kInvalid ("line 3: ...", never quoting the line, which may
// hold a secret) and gives no pairs.
utils::Result<std::vector<std::pair<std::string, std::string>>> ParseDotenv(std::string_view content);

// Loads the files in order into the process environment. A variable that
// already exists, also with an empty value, is never overridden. The first file
// that cannot be opened or has a syntax error ends the loading and is the
// error; nothing of a file with a syntax error is applied, and its error (kind
// kInvalid) names the file and the line (".env line 3: ...").
utils::Status LoadDotenvFiles(const std::vector<std::string>& paths);

}  // namespace database
