// Asio's and Beast's compiled part, once for the whole build: every target is built with
// BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION (see CMakeLists.txt),
// so a source that uses them compiles only the templates it instantiates.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
