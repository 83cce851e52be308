/*
 * Runs every GoogleTest suite between one start and one stop of the app loop.
 */
#include "runtime/app_loop.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  vellari::AppLoop::instance().start();
  int rc = RUN_ALL_TESTS();
  vellari::AppLoop::instance().stop();
  return rc;
}
