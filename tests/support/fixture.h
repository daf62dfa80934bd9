// The common fixture of the in-process tests: fake platform and fake driver
// back at their defaults and the binding table unbound before every test.
#pragma once

#include "fake_driver.h"
#include "fake_platform.h"

#include <gtest/gtest.h>

class SystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake::ResetPlatform();
        fake::ResetDriver();
        fake::UnbindFakeDriver();
    }
    void TearDown() override { fake::UnbindFakeDriver(); }
};
