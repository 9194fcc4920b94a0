// Header texts for people: a subject's encoded words ("=?UTF-8?Q?Gr=C3=BC=C3=9Fe?=")
// decoded, and the result in the charset of the user's locale.
#pragma once

#include <string>

// The value with every valid encoded word (B or Q, any charset iconv knows)
// decoded to UTF-8; white space between adjacent encoded words is dropped.
// A word that does not decode is kept as it stands. Control characters
// that come out of a word are shown as '?', so a header cannot drive the
// terminal.
std::string DecodeEncodedWords(const std::string& value);

// The charset of the locale the environment names (LC_ALL, LC_CTYPE, LANG);
// "UTF-8" when it names none.
std::string LocaleCharset();

// UTF-8 text in charset; a character the charset lacks is shown as '?'.
std::string FromUtf8(const std::string& text, const std::string& charset);

// DecodeEncodedWords, then FromUtf8 to the locale's charset.
std::string DisplayHeaderText(const std::string& value);
