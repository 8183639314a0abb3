#include "toolkit/words.hpp"

#include <cctype>

namespace tk {

namespace {

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A name read letter by letter: its first two characters are capitals ("LSTM", "MSELoss", "GRU").
bool spelt_out(const std::string& name) {
    return name.size() > 1 && std::isupper(static_cast<unsigned char>(name[0])) &&
           std::isupper(static_cast<unsigned char>(name[1]));
}

}  // namespace

std::string with_article(const std::string& name) {
    if (name.empty()) return "a";
    char first = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    bool vowel_sound;
    if (spelt_out(name)) {
        // The names of these letters begin with a vowel sound: "an F", "an M", "an S".
        vowel_sound = std::string("aefhilmnorsx").find(first) != std::string::npos;
    } else {
        std::string lower;
        for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A "you" or "w" sound is a consonant's: "a uint8", "a UnicodeError", "a one-hot", "a European".
        bool consonant_vowel = starts_with(lower, "uni") || starts_with(lower, "uint") || starts_with(lower, "use") ||
                               starts_with(lower, "usu") || starts_with(lower, "uti") || starts_with(lower, "one") ||
                               starts_with(lower, "eu");
        vowel_sound = std::string("aeiou").find(first) != std::string::npos && !consonant_vowel;
    }
    return std::string(vowel_sound ? "an " : "a ") + name;
}

std::string counted(py::handle count, const std::string& noun, const std::string& plural) {
    std::string text = PyFloat_Check(count.ptr()) ? format("{:.6g}", count) : str(count);
    bool one = PyNumber_Check(count.ptr()) && equal(count, py::int_(1));
    return text + " " + (one ? noun : plural.empty() ? noun + "s" : plural);
}

std::string listed(const std::vector<std::string>& items) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return text;
}

std::string cut(py::handle text, size_t most) {
    py::str whole = py::str(text);
    size_t size = py::len(whole);
    if (size <= most) return str(whole);
    py::object start = whole[py::slice(0, static_cast<py::ssize_t>(most > 3 ? most - 3 : most), 1)];
    return str(start) + "... (" + std::to_string(size) + " characters)";
}

std::string shown_value(py::handle value) {
    if (PyLong_Check(value.ptr())) {
        py::object bits = value.attr("bit_length")();
        if (greater(bits, py::int_(128))) return format("an integer of {} bits", bits);
    }
    // Cut between characters: a cut inside one would leave bytes no Python text holds.
    py::str text = py::repr(value);
    if (py::len(text) <= 200) return str(text);
    return str(text[py::slice(0, 200, 1)]) + "...";
}

std::string refused_setting(const std::string& path, py::handle value, const std::string& expected) {
    return "'" + path + "' is " + shown_value(value) + ": expected " + expected;
}

std::string given(py::handle value) {
    if (value.is_none()) return "None";
    if (PyType_Check(value.ptr())) return format("the class {}", value.attr("__name__"));
    return with_article(str(py::type::of(value).attr("__name__")));
}

}  // namespace tk
