// The JSON library's compiled parts, built once into this library.
#include <boost/json/src.hpp>
