// Our reader of the older text property-list format, which libplist does not
// read: dictionaries "{ key = value; ... }" (every entry ends with ';', later
// duplicates win), arrays "( a, b, )" (a trailing comma is allowed), strings
// quoted with '"' or '\'' (escapes \a \b \f \n \r \t \v, \ooo octal, \Uxxxx
// UTF-16; any other escaped character stands for itself) or bare
// (A-Z a-z 0-9 _ $ / : . -), and data "<0fbd 77>" (pairs of hex digits, white
// space between them allowed). Comments "//" and "/* */" are white space.
// Every scalar is a string: the format has no numbers.
#pragma once

#include <Platform/PropertyList.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The value the whole text holds (white space and comments around it
// allowed), or nothing with a description of the first fault and its line.
// Containers nesting deeper than maximumDepth are a fault. Never reads past
// the text.
std::optional<PropertyList> readOldStylePropertyList(std::string_view text, size_t maximumDepth, std::string* error);
