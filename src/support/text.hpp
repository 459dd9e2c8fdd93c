#pragma once
// Small text helpers for reading the output of system tools.
#include <string>
#include <vector>

namespace tamber::text {

std::string trim(const std::string& s);  // blanks, tabs, CR and LF at both ends
std::string lower(std::string s);
std::string upper(std::string s);
// Fields separated by any run of white space.
std::vector<std::string> split_blanks(const std::string& line);
// Lines without their line ends (a CR before the LF included).
std::vector<std::string> lines_of(const std::string& text);
// Now in UTC as 2026-01-31T12:00:00.123456 (the fraction left out when it is zero).
std::string utc_timestamp_now();

}  // namespace tamber::text
