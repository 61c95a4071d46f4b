#pragma once
// Public header of the change policy: what other subsystems include.

#include "qor/policy/decision.hpp"
#include "qor/policy/evaluate.hpp"
#include "qor/policy/patterns.hpp"
#include "qor/policy/profile.hpp"
