#pragma once
// Boost.PropertyTree's JSON reader and writer as the project includes them. The library is
// header-only: every unit that reads or writes a tree as JSON would compile the parser and the writer
// again (some two CPU-seconds at -O2 per unit). Their templates for `ptree` are instantiated once, in
// utils/ptree_json.cpp; here they are declared as such, so units that include this header instead of
// <boost/property_tree/json_parser.hpp> only call them.

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <istream>
#include <locale>
#include <ostream>
#include <string>

namespace boost::property_tree::json_parser {

extern template void read_json<ptree>(std::istream& stream, ptree& pt);
extern template void read_json<ptree>(const std::string& filename, ptree& pt, const std::locale& loc);
extern template void write_json<ptree>(std::ostream& stream, const ptree& pt, bool pretty);
extern template void write_json<ptree>(const std::string& filename, const ptree& pt, const std::locale& loc,
                                       bool pretty);

}  // namespace boost::property_tree::json_parser
