// Outside input, such as a display's name, made safe to show.
#include "control.h"

#include <cstdio>
#include <cstring>

namespace tk {

std::string escaped(const char *value)
{
	constexpr std::string_view named = "\\\"\a\b\t\n\v\f\r\x1b", names = "\\\"abtnvfre";
	std::string out;
	const auto hex = [&out](const char *format, unsigned c) {
		char escape[16];
		std::snprintf(escape, sizeof escape, format, c);
		out += escape;
	};
	const char *end = value + std::strlen(value);
	std::size_t kept = 0;
	for (const char *p = value; p < end; ++kept) {
		if (kept == quotedLength) {
			out += "…";
			break;
		}
		const gunichar c = g_utf8_get_char_validated(p, end - p);
		if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
			hex("\\x%02X", static_cast<unsigned char>(*p++));
			continue;
		}
		const char *next = g_utf8_next_char(p);
		// Printable is what a terminal shows as itself; C1 controls and
		// direction overrides are not, nor are line and paragraph
		// separators, which some terminals and viewers break lines at.
		const GUnicodeType type = g_unichar_type(c);
		if (const auto name = c < 0x80 ? named.find(static_cast<char>(c)) : named.npos;
		    name != named.npos)
			out.append({'\\', names[name]});
		else if (g_unichar_isprint(c) && type != G_UNICODE_LINE_SEPARATOR &&
		         type != G_UNICODE_PARAGRAPH_SEPARATOR)
			out.append(p, next);
		else
			hex(c < 0x80 ? "\\x%02X" : c <= 0xFFFF ? "\\u%04X" : "\\U%08X", c);
		p = next;
	}
	return out;
}

std::string quoted(const char *value)
{
	return '"' + escaped(value) + '"';
}

} // namespace tk
