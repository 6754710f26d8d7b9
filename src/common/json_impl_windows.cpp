// Boost.JSON compiled into the program (header-only use): on Windows there
// is no Boost.JSON library to link.
#include <boost/json/src.hpp>
