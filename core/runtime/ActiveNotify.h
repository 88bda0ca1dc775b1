#pragma once

// The notice-reporting base is part of the public interface (the façade
// derives from it); core files may include it from either place.
#include "cdrc/ActiveNotify.h"
