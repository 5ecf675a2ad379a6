#pragma once
// The process's command line, kept as one text, and its options: pairs of a name, "=" and a
// value joined by "&". Blanks do not separate options, so a value may hold blanks, and options
// given as several arguments run together: "File=/a" "Env=rc" is the one option File="/a Env=rc".
#include "VrQueryString.h"

// Joins the arguments (after the program name) with single blanks and keeps a copy of the text,
// replacing any text kept before. Called on the main thread before other threads start.
void storeCommandLine(int count, const char* const* arguments);

// The kept text; "" when nothing is kept.
const char* getStoredCommandLine();

// Replaces the options with those of text (the kept command line when text is NULL): leading
// " \n\r\t" and double quotes at both ends are stripped, the rest is split on "&" and each piece
// at its first "="; a later name replaces an earlier one, a piece without "=" is skipped with a
// debug line.
void parseCommandLine(VrQueryString& options, const char* text);
