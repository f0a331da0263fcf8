#pragma once
// Boost.Regex as the project includes it. The library is header-only: every unit that builds or
// matches a pattern would compile the whole engine again (parser, creator and matcher, some ten
// CPU-seconds at -O2 per unit). The engine's templates for `char` patterns matched over std::string
// and C strings are instantiated once, in utils/regex.cpp; here they are declared as such, so units
// that include this header instead of <boost/regex.hpp> only call them.

#include <boost/regex.hpp>
#include <memory>
#include <string>

namespace boost {

extern template class basic_regex<char, regex_traits<char>>;
extern template class cpp_regex_traits<char>;
extern template class match_results<std::string::const_iterator>;
extern template class match_results<const char*>;

namespace BOOST_REGEX_DETAIL_NS {

extern template class cpp_regex_traits_implementation<char>;
extern template class basic_regex_parser<char, regex_traits<char>>;
extern template class basic_regex_creator<char, regex_traits<char>>;
extern template class perl_matcher<std::string::const_iterator,
                                   std::allocator<sub_match<std::string::const_iterator>>, regex_traits<char>>;
extern template class perl_matcher<const char*, std::allocator<sub_match<const char*>>, regex_traits<char>>;

}  // namespace BOOST_REGEX_DETAIL_NS
}  // namespace boost
