#pragma once
// The session number lives with the saved sign-in (auth/session_generation.h), where the
// subscription store and the runtime configuration reach it too.

#include "auth/session_generation.h"
