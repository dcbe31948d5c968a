// The target that compiles the test executables' precompiled header
// (cmake/test_pch.h); it runs no test, gtest_main gives it its main.
