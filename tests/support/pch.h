// Precompiled header of the test suites.
#pragma once
#include "runtime/pch.h"
#include <gmock/gmock.h>
#include <gtest/gtest.h>
