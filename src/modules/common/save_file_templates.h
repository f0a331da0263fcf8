#pragma once
// The built-in header and row templates of the text-headed save files. Each text's last line is the template
// of one data row, the lines before it the header (`SaveFileTemplate` splits them); placeholders have the form
// ${name} and are filled by the writer that owns the text.

namespace oxmira {

// The "ZPLOT2 ASCII" text of ZView files, 25 lines of 1000 characters in all, each line ended by a carriage
// return and a line feed (part of the format). Written as "savefile_template.txt" into the settings folder
// when that file is missing; the file, possibly edited by the user, is what ZView files are made from.
extern const char kZViewSaveTemplate[];

// The header of SXM scan files, 60 lines of 933 characters in all, each ended by a line feed. Its last line
// is the template of one ":DATA_INFO:" row; "${data_info}" stands for all the rows.
extern const char kSxmSaveTemplate[];

}  // namespace oxmira
