#pragma once

#include <QString>

// Version texts and hex digits, shared by the program, the update check and the feedback.

// "major.minor.patch" (the dots match any character, trailing text is ignored) as
// major<<24 | minor<<16 | patch, combined by OR without masking: a minor above 255 or a
// patch above 65535 spills into the field above. 0 when the text does not match.
int versionToInt(const QString& version);

// A hex digit of either case to 0..15. Other characters are not rejected ('g' gives 16;
// bytes above 127 give negative values).
int hexDigitValue(char c);

// 0..15 to an upper-case hex digit. Callers pass 0..15.
char hexDigitChar(int value);
