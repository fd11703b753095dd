// The rzqry shared library is the whole of rzqry_objs; a kernel loads it and
// calls the entry rzqry. This file only gives the library target a source.
#include "where/rzqry/instance.h"
