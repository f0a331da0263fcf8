// The one instantiation of the regex engine's templates that utils/regex.h declares.
#include "utils/regex.h"

namespace boost {

// Each instantiation here must pair with an extern template declaration in the header; a
// declaration left without its definition ends in undefined references at link time.
template class basic_regex<char, regex_traits<char>>;
template class cpp_regex_traits<char>;
template class match_results<std::string::const_iterator>;
template class match_results<const char*>;

namespace BOOST_REGEX_DETAIL_NS {

// An explicit instantiation has to stand in a namespace enclosing its template, hence this block.
// The two matchers cover the same iterator types as the match_results above.
template class cpp_regex_traits_implementation<char>;
template class basic_regex_parser<char, regex_traits<char>>;
template class basic_regex_creator<char, regex_traits<char>>;
template class perl_matcher<std::string::const_iterator, std::allocator<sub_match<std::string::const_iterator>>,
                            regex_traits<char>>;
template class perl_matcher<const char*, std::allocator<sub_match<const char*>>, regex_traits<char>>;

}  // namespace BOOST_REGEX_DETAIL_NS
}  // namespace boost
