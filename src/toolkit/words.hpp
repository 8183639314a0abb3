// Words around the names and counts a message puts in: "an OrderedDict", "a Tensor", "1 point", "3 points".
#pragma once

#include "toolkit/toolkit.hpp"

namespace tk {

// `name` after the indefinite article its first sound takes: "a Tensor", "an OrderedDict", "an LSTM",
// "a uint8".
std::string with_article(const std::string& name);
// `count` followed by `noun`, plural unless the count is 1 ("1 point", "0.5 points", "3 samples");
// `plural` when it is not `noun` + "s". A float is written in six significant figures.
std::string counted(py::handle count, const std::string& noun, const std::string& plural = "");
// `items` as a sentence lists them: "a", "a and b", "a, b and c"; empty for none.
std::string listed(const std::vector<std::string>& items);
// `text` (str() of it) as a line that repeats it shows it: whole up to `most` characters, else its first
// ones and its length ("resnet-xxx... (10000007 characters)"), cut between characters.
std::string cut(py::handle text, size_t most = 80);

}  // namespace tk
