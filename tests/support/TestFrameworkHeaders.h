#pragma once

// What every suite includes of the test framework, precompiled once per tree (cmake/Hvx.cmake).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
