// Boost.JSON's compiled part, for the Windows build (there is no Boost library for Windows here).
#include <boost/json/src.hpp>
