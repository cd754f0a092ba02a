// Recognises the "YYYY/MM/DD HH:MM:SS " stamp that begins every log line.
#pragma once

#include <cctype>
#include <string_view>

constexpr std::size_t stampLength = 20;

inline bool hasStamp(std::string_view line)
{
	constexpr std::string_view shape = "0000/00/00 00:00:00 ";
	if (line.size() <= shape.size())
		return false;
	for (std::size_t i = 0; i < shape.size(); ++i) {
		const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
		if (shape[i] == '0' ? !digit : line[i] != shape[i])
			return false;
	}
	return true;
}
