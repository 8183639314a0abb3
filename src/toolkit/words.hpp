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

}  // namespace tk
