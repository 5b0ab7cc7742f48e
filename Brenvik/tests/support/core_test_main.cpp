// Test main of the app's QtCore layers: a QCoreApplication in the private test environment.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "qt_test_support.h"
#include "test_environment.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    cg::testing::TempDir root;
    cg::testing::prepareTestEnvironment(root);
    QCoreApplication app(argc, argv);
    brenvik::testing::prepareAppTestProcess();
    return RUN_ALL_TESTS();
}
