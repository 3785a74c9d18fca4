#include "util/app_identity.h"
