// How text that came from outside (an archive's member names and link targets, names read
// from disk below a directory, tar's diagnostics, names from an inventory, host names, values a
// board gave) is printed: never with a raw control character or invalid UTF-8 in it, and so
// that a name that had to be escaped reads back as exactly the bytes it holds.
//
// The style is that of the shell's $'...' quoting (as ls --quoting-style=shell-escape shows
// such names): a text that needs it is printed as $'...', inside which
//   \n \t \r       stand for a newline, a tab and a carriage return,
//   \e             for ESC (0x1B),
//   \\ and \'      for a backslash and a single quote,
//   \xHH           for any other byte that is shown escaped: the other C0 controls (0x00..0x1F),
//                  DEL (0x7F), both bytes of a C1 control in UTF-8 (U+0080..U+009F, C2 80..C2 9F),
//                  and every byte that is no part of valid UTF-8 (a stray continuation byte, a
//                  sequence cut short, an overlong form, a surrogate U+D800..U+DFFF in UTF-8
//                  form, anything past U+10FFFF);
// every other byte stands for itself. `bash -c "printf %s $'...'"` gives the bytes back.
//
// A text needs it when it holds any byte shown escaped, or when it would otherwise be misread:
// when it is made of blanks only, begins or ends with a blank, or begins with "$'". Every other
// text, the common case, is printed as it is.
//
// Internal to the product: linked statically, with hidden visibility, never exported.
#ifndef OMBREL_ARCHIVE_SHOWN_TEXT_H
#define OMBREL_ARCHIVE_SHOWN_TEXT_H

#include <string>

namespace ombrel {
namespace text {

// Whether `text` is printed in the $'...' form.
bool needsQuoting(const std::string& text);

// `text` as it is printed: as it is, or in the $'...' form when it needs it.
std::string shown(const std::string& text);

// `text` between `quote` characters ('x', "x"), or in the $'...' form alone when it needs it
// (the form is its own quoting).
std::string quoted(const std::string& text, char quote = '\'');

// `text` with every byte shown escaped written as \xHH, and nothing else changed: for a line
// made of pieces that were each shown already, where no raw control character must get through
// from a piece that was not. A text that holds none is returned as it is.
std::string withoutControls(const std::string& text);

}  // namespace text
}  // namespace ombrel

#endif  // OMBREL_ARCHIVE_SHOWN_TEXT_H
