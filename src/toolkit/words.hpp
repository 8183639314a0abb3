// Words around the names, counts and values a message puts in: "an OrderedDict", "a Tensor", "1 point",
// "3 points", "'delta' is '5': expected a finite number".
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
// A value as a line that refuses it shows it: an integer too long to print by its size ("an integer of
// 1329 bits"), anything else by its repr, cut after 200 characters.
std::string shown_value(py::handle value);
// "'path' is <value>: expected <what>": a setting of the wrong kind, as the run's configuration check and
// a recipe's refuse it alike.
std::string refused_setting(const std::string& path, py::handle value, const std::string& expected);
// An argument as a call that refuses it names what was given: "None", a class by its name ("the class
// Kestrix"), anything else by its type ("a TorchFramework").
std::string given(py::handle value);

}  // namespace tk
