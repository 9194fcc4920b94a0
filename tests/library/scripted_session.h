// A test with the library started and one blocking session to a scripted
// server, freed at the end.
#pragma once

#include "library/popclient.h"
#include "tests/fixtures/dialog_server.h"
#include "tests/fixtures/library_environment.h"

#include <gtest/gtest.h>

class ScriptedSession : public ::testing::Test {
protected:
    void SetUp() override { StartLibraryForTests(); }
    void TearDown() override {
        if (handle_ != -1) PopFreeSession(handle_);
    }
    // Starts the script and connects; the handle, or -1.
    int Connect() {
        server_.Start();
        handle_ = PopConnect("127.0.0.1", server_.Port(), 5);
        EXPECT_NE(handle_, -1) << "last error " << PopGetLastError() << "\n" << server_.Transcript();
        return handle_;
    }

    DialogServer server_;
    int handle_ = -1;
};
