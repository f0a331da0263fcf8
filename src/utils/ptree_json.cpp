// The one instantiation of the JSON reader and writer of property trees that utils/ptree_json.h declares.
#include "utils/ptree_json.h"

namespace boost::property_tree::json_parser {

template void read_json<ptree>(std::istream& stream, ptree& pt);
template void read_json<ptree>(const std::string& filename, ptree& pt, const std::locale& loc);
template void write_json<ptree>(std::ostream& stream, const ptree& pt, bool pretty);
template void write_json<ptree>(const std::string& filename, const ptree& pt, const std::locale& loc, bool pretty);

}  // namespace boost::property_tree::json_parser
