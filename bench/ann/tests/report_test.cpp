#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>

#include "bench/ann/report.h"

using namespace vemo::korvane::bench;

namespace {

std::string temporary_path(std::string const& stem) {
    return ::testing::TempDir() + stem + "-" + std::to_string(::getpid());
}

engine_report_t engine(std::string name, double build, double vectors,
                       std::vector<std::tuple<std::size_t, double, double>> points) {
    engine_report_t report;
    report.name = std::move(name);
    report.build_seconds = build;
    report.build_cpu_seconds = 2 * build; // a build on two threads
    report.rss_mib = 1;
    report.index_mib = 2;
    report.vectors_mib = vectors;
    for (auto const& [expansion, recall, qps] : points)
        report.points.push_back({expansion, recall, qps});
    return report;
}

std::string line_with(std::string const& text, std::string const& needle) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos)
            return line;
    return "";
}

} // namespace

TEST(Report, RoundTripsAndMergesRunsOfOneEngine) {
    std::string path = temporary_path("figures");
    std::remove(path.c_str());
    append_report(path, engine("hnswlib f32", 3, 10, {{32, 0.95, 1000}, {16, 0.9, 2000}}));
    append_report(path, engine("korvane f32", 2, 10, {{16, 0.91, 2500}}));
    append_report(path, engine("hnswlib f32", 4, 10, {{32, 0.96, 1100}, {16, 0.9, 1900}}));
    // Search-only runs (build seconds 0) leave the build figures.
    append_report(path, engine("korvane f32", 0, 0, {{16, 0.91, 2600}}));
    append_report(path, engine("hnswlib f32", 0, 0, {{32, 0.96, 5000}}));

    auto reports = read_reports(path);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].name, "hnswlib f32");
    EXPECT_EQ(reports[0].build_seconds, 3.5); // the median of the builds
    EXPECT_EQ(reports[0].vectors_mib, 10);
    ASSERT_EQ(reports[0].points.size(), 2u);
    EXPECT_EQ(reports[0].points[0].expansion, 16u); // sorted by expansion
    // Each expansion's speed is the median of its runs: 1000, 1100 and an outlying 5000; 2000 and 1900.
    EXPECT_EQ(reports[0].points[1].queries_per_second, 1100);
    EXPECT_EQ(reports[0].points[0].queries_per_second, 1950);
    EXPECT_EQ(reports[1].build_seconds, 2);
    EXPECT_EQ(reports[1].points[0].queries_per_second, 2550);

    std::ofstream(path, std::ios::app) << "korvane f16\t1\t2\n";
    EXPECT_THROW(read_reports(path), std::runtime_error);
    std::remove(path.c_str());
}

TEST(Report, TargetsCompareTheSmallestExpansionsReachingTheGoal) {
    std::vector<engine_report_t> reports = {
        engine("hnswlib f32", 10, 100, {{16, 0.98, 5000}, {32, 0.992, 3000}, {64, 0.999, 1500}}),
        engine("korvane f32", 12, 179.443359375, {{16, 0.991, 3300}, {32, 0.995, 2000}}),
        engine("korvane f16", 12, 89.7216796875, {{16, 0.985, 4000}, {32, 0.993, 3500}}),
        engine("korvane f32 (Java)", 0, 0, {{16, 0.991, 3000}, {32, 0.995, 1600}}),
        engine("korvane f32 (C++ in the JVM)", 0, 0, {{16, 0.991, 3150}, {32, 0.995, 1800}}),
    };
    // Through the file, whose text form must keep the vector sizes exact: f16 holds exactly half of f32.
    std::string path = temporary_path("targets");
    std::remove(path.c_str());
    for (auto const& report : reports)
        append_report(path, report);
    std::ostringstream out;
    print_table(out, read_reports(path));
    std::remove(path.c_str());
    std::string text = out.str();

    // 3300 q/s at ef 16 against hnswlib's 3000 at ef 32.
    EXPECT_NE(line_with(text, "korvane f32 QPS / hnswlib QPS").find("1.100x"), std::string::npos) << text;
    EXPECT_NE(line_with(text, "korvane f32 QPS / hnswlib QPS").find("MET"), std::string::npos);
    EXPECT_NE(line_with(text, "korvane f32 build").find("MISSED"), std::string::npos);
    // 3500 / 3000 falls short of 1.2.
    EXPECT_NE(line_with(text, "korvane f16 QPS").find("1.167x"), std::string::npos);
    EXPECT_NE(line_with(text, "korvane f16 QPS").find("MISSED"), std::string::npos);
    EXPECT_NE(line_with(text, "vectors / korvane f32").find("MET"), std::string::npos);
    // The target pairs Java with the C++ searches of its own process: 1.05x slower at ef 16 and 1.125x at ef 32;
    // the worst one decides. Against the separate C++ process (1.1x and 1.25x) it is shown for information.
    EXPECT_NE(line_with(text, "in the same process").find("1.125x"), std::string::npos) << text;
    EXPECT_NE(line_with(text, "in the same process").find("MISSED"), std::string::npos);
    EXPECT_NE(line_with(text, "separate C++ process").find("1.250x"), std::string::npos);
    // A search-only row shows no build.
    EXPECT_EQ(line_with(text, "korvane f32 (C++ in the JVM)").substr(0, 40).find("0.00"), std::string::npos);
}

TEST(Report, TargetsWithoutAnEngineOrAGoalSayWhy) {
    std::vector<engine_report_t> reports = {engine("hnswlib f32", 10, 100, {{16, 0.9, 5000}})};
    std::ostringstream out;
    print_table(out, reports);
    EXPECT_NE(line_with(out.str(), "korvane f32 QPS").find("not measured"), std::string::npos);
    EXPECT_NE(line_with(out.str(), "korvane f32 QPS").find("never reaches"), std::string::npos);
    EXPECT_NE(line_with(out.str(), "Java search").find("not measured"), std::string::npos);
}

TEST(Report, InterpolatesSpeedAtARecallAlongTheSweep) {
    // Listed out of order: the sweep is taken by expansion.
    engine_report_t report = engine("e", 1, 1, {{32, 0.995, 2000}, {10, 0.85, 4000}, {16, 0.93, 3000}});
    // Between ef 10 and 16, 5/8 of the way: the logarithm of the speed is interpolated.
    EXPECT_NEAR(queries_per_second_at(report, 0.90), 4000 * std::pow(0.75, 0.625), 1e-6);
    EXPECT_NEAR(queries_per_second_at(report, 0.93), 3000, 1e-6);
    EXPECT_EQ(queries_per_second_at(report, 0.80), 4000); // reached at the smallest ef already
    EXPECT_EQ(queries_per_second_at(report, 0.999), 0);   // never reached
}

TEST(Report, PeersAreJudgedAtTheRecallsTheyReach) {
    auto java = [](engine_report_t report) {
        report.platform = "Java 17";
        report.heap_mib = 3;
        return report;
    };
    std::vector<engine_report_t> reports = {
        java(engine("korvane Java f32", 10, 179, {{10, 0.85, 4000}, {16, 0.93, 3000}, {32, 0.995, 2000}})),
        java(engine("korvane Java f16", 6, 90, {{10, 0.86, 6000}, {16, 0.94, 4500}, {32, 0.992, 3000}})),
        java(engine("Lucene HNSW f32", 20, 179, {{10, 0.92, 2000}, {16, 0.97, 1000}})),
        java(engine("Lucene HNSW int7", 30, 224, {{10, 0.95, 5000}, {16, 0.96, 4000}})),
    };
    reports[0].points[2].two_thread_queries_per_second = 3900;
    std::string path = temporary_path("peers");
    std::remove(path.c_str());
    for (auto const& report : reports)
        append_report(path, report);
    // A row of the binding benchmark (eight fields, no platform) is read, and compared with no one.
    std::ofstream(path, std::ios::app) << "korvane f32 (Java)\t9\t-1\t2\t179\t16\t0.93\t2900\n";
    auto read = read_reports(path);
    std::remove(path.c_str());
    ASSERT_EQ(read.size(), 5u);
    EXPECT_EQ(read[2].platform, "Java 17");
    EXPECT_EQ(read[2].heap_mib, 3);
    EXPECT_EQ(read[4].platform, "");
    EXPECT_EQ(read[4].heap_mib, -1);
    std::ostringstream out;
    print_table(out, read);
    std::string text = out.str();

    // Ours at 0.90 (3342 q/s) against Lucene's smallest ef (2000 q/s, already at 0.92).
    EXPECT_NE(line_with(text, "f32 vs Lucene HNSW f32 at recall 0.90").find("1.67x MET"), std::string::npos) << text;
    EXPECT_NE(line_with(text, "f32 vs Lucene HNSW f32 at recall 0.99").find("does not reach"), std::string::npos);
    EXPECT_NE(line_with(text, "build vs Lucene HNSW f32").find("2.00x MET"), std::string::npos);
    // The quantized peer is the f16's to beat: ahead at 0.90 (5196 against 5000), behind at 0.95.
    EXPECT_NE(line_with(text, "f16 vs Lucene HNSW int7 at recall 0.90").find("1.04x MET"), std::string::npos);
    EXPECT_NE(line_with(text, "f16 vs Lucene HNSW int7 at recall 0.95").find("MISSED"), std::string::npos);
    EXPECT_EQ(line_with(text, "f32 vs Lucene HNSW int7"), "");
    EXPECT_NE(text.find("4 met, 1 missed"), std::string::npos);
    EXPECT_EQ(line_with(text, "vs korvane f32 (Java)"), "");
    // The ratio table says where a peer falls short; the two-thread figure is taken at the first ef reaching
    // 0.99 (3900 against 2000 q/s on one thread).
    EXPECT_NE(text.find("not reached"), std::string::npos);
    EXPECT_NE(text.find("1.95x"), std::string::npos) << text;
    // Without the C++ engines the hnswlib targets are not printed.
    EXPECT_EQ(text.find("hnswlib QPS"), std::string::npos);
}

TEST(Report, EveryEngineIsSetAgainstHnswlibAndEachCountGetsAPanel) {
    auto from = [](std::string platform, engine_report_t report) {
        report.platform = std::move(platform);
        return report;
    };
    std::vector<engine_report_t> reports = {
        from("C++", engine("hnswlib f32", 10, 100, {{100, 0.90, 1000}, {200, 0.95, 500}})),
        from("C++", engine("korvane f32", 8, 100, {{100, 0.90, 1500}, {200, 0.95, 1000}, {400, 0.99, 400}})),
        from("Java 25", engine("Lucene 10.6 HNSW f32", 20, 100, {{100, 0.95, 250}})),
        engine("korvane f32 (C++ in the JVM)", 0, 0, {{100, 0.90, 1400}}),
    };
    reports[1].index_mib = 3; // against hnswlib's 2
    std::ostringstream out;
    print_table(out, reports, 100);
    std::string const text = out.str();
    EXPECT_NE(text.find("Recall@100"), std::string::npos);
    EXPECT_NE(text.find("against hnswlib f32 at equal recall@100"), std::string::npos) << text;
    EXPECT_EQ(text.find("recall@10 "), std::string::npos);
    // korvane: 1.50x and 2.00x hnswlib's speed, 0.99 where hnswlib never gets, 1.50x its memory; Lucene reaches 0.90
    // at its one ef already (a quarter of hnswlib's speed) and 0.95 (half of it); the binding's row is no peer's.
    std::string const ours = line_with(text.substr(text.find("against hnswlib")), "korvane f32 ");
    for (char const* cell : {"1.50x", "2.00x", "400"})
        EXPECT_NE(ours.find(cell), std::string::npos) << cell << " in " << ours;
    std::string const lucene = line_with(text.substr(text.find("against hnswlib")), "Lucene 10.6");
    EXPECT_NE(lucene.find("0.25x"), std::string::npos) << lucene;
    EXPECT_NE(lucene.find("0.50x"), std::string::npos) << lucene;
    EXPECT_EQ(line_with(text.substr(text.find("against hnswlib")), "in the JVM"), "");

    // Two panels in one picture, each with its k, and the in-JVM searches left out of the data.
    std::string const stem = temporary_path("panels");
    std::vector<plot_panel_t> panels = {{stem + "-10.dat", reports, "k = 10", 10},
                                        {stem + "-100.dat", reports, "k = 100", 100}};
    write_plot(stem + ".gp", stem + ".png", panels);
    std::ifstream script_file(stem + ".gp");
    std::string const script((std::istreambuf_iterator<char>(script_file)), std::istreambuf_iterator<char>());
    EXPECT_NE(script.find("set multiplot layout 2,1"), std::string::npos) << script;
    EXPECT_NE(script.find("recall@100"), std::string::npos);
    EXPECT_NE(script.find(stem + "-10.dat' index 2"), std::string::npos);
    EXPECT_EQ(script.find(stem + "-10.dat' index 3"), std::string::npos);
    std::ifstream data(stem + "-100.dat");
    std::string const plotted((std::istreambuf_iterator<char>(data)), std::istreambuf_iterator<char>());
    EXPECT_EQ(plotted.find("in the JVM"), std::string::npos);
    EXPECT_NE(plotted.find("# Lucene 10.6 HNSW f32"), std::string::npos);
    for (char const* suffix : {".gp", "-10.dat", "-100.dat"})
        std::remove((stem + suffix).c_str());
}
