// Names a phone or player may really give, as one device of a scenario, for the suites of the
// programs for people: what the device calls its objects, and the local names they must get.
#ifndef TARVO_TESTS_HOSTILE_NAMES_H
#define TARVO_TESTS_HOSTILE_NAMES_H

#include <string>
#include <utility>
#include <vector>

namespace hostile_names {

// Names a phone or player may really give: a folder and a file both named "..", a name with a
// slash beside the name it maps to, two objects of one name, a title of 104 characters that
// takes 304 bytes, and names that would colour the terminal or fake listing lines.
inline std::string const kScenario = R"({"devices": [{
  "storages": [{"id": "0x00010001", "description": "Phone", "capacity": 1048576}],
  "objects": [
    {"handle": 10, "name": "Hostile", "format": "folder", "children": [
      {"handle": 1, "name": "..", "format": "folder", "children": [
        {"handle": 11, "name": "inside.txt", "format": "text", "content": {"text": "in"}}]},
      {"handle": 2, "name": "..", "format": "text", "content": {"text": "dots"}},
      {"handle": 3, "name": "a/b.txt", "format": "text", "content": {"text": "slash"}},
      {"handle": 4, "name": "a_b.txt", "format": "text", "content": {"text": "plain"}},
      {"handle": 5, "name": "same.txt", "format": "text", "content": {"text": "five"}},
      {"handle": 6, "name": "same.txt", "format": "text", "content": {"text": "six"}},
      {"handle": 7, "name": ")" +
                                     [] {
                                       std::string s;
                                       for (int i = 0; i < 100; i++) s += "\u65e5";
                                       return s;
                                     }() +
                                     R"(.txt", "format": "text", "content": {"text": "long"}},
      {"handle": 8, "name": "\u001b[31mred\u001b[0m.txt", "format": "text",
       "content": {"text": "red"}},
      {"handle": 9, "name": "line1\nfake.txt\r", "format": "text", "content": {"text": "lf"}},
      {"handle": 12, "name": "\u202etxt.exe", "format": "text", "content": {"text": "bidi"}}]}]}]})";

// The local names of the objects below "Hostile" (a file inside the folder ".." included),
// and their contents.
inline std::vector<std::pair<std::string, std::string>> const kFiles = {
    {"_../inside.txt", "in"},
    {"_..~2", "dots"},
    {"a_b~3.txt", "slash"},
    {"a_b.txt", "plain"},
    {"same.txt", "five"},
    {"same~6.txt", "six"},
    {[] {
       // Cut to 255 bytes at a character boundary, the extension kept: 83 characters of 3 bytes.
       std::string s;
       for (int i = 0; i < 83; i++) s += "\xe6\x97\xa5";
       return s + ".txt";
     }(),
     "long"},
    {"_[31mred_[0m.txt", "red"},
    {"line1_fake.txt_", "lf"},
    {"\xe2\x80\xaetxt.exe", "bidi"},
};

}  // namespace hostile_names

#endif  // TARVO_TESTS_HOSTILE_NAMES_H
