/*
 * Gives each test its own database folder and fake ingest, builds client options that point at
 * them, and closes the client in TearDown(), while both members still exist.
 */
#pragma once

// Crash reporting started against a fake ingest for one test, closed after it.

#include "reporting/ReportClient.h"

#include "cdrc/testsupport/FakeReportIngest.h"
#include "cdrc/testsupport/TestSupport.h"

#include <QDir>

#include <gtest/gtest.h>

class ReportingTest : public ::testing::Test {
protected:
    void TearDown() override { crashreport::close(); }

    crashreport::Options options(const QString& dsn) const {
        crashreport::Options o;
        o.dsn = dsn;
        o.release = QStringLiteral("cindrel-client@1.1.4");
        o.environment = QStringLiteral("test");
        o.databasePath = database();
        o.enableLogs = true;
        o.captureCrashes = false;
        return o;
    }
    void start(const crashreport::Options& o) { ASSERT_EQ(crashreport::init(o), crashreport::kInitialized); }
    void start() { start(options(ingest_.Dsn())); }

    QString database() const { return tmp_.filePath(QStringLiteral("db")); }
    // Hidden files count too, so a leftover dot file would show. A folder that does not exist
    // gives an empty list and therefore 0.
    int outboxFiles() const {
        return QDir(crashreport::outboxFolder(database())).entryList(QDir::Files | QDir::Hidden).size();
    }

    cdrc::testsupport::TempDir tmp_;
    cdrc::testsupport::FakeReportIngest ingest_;
};
