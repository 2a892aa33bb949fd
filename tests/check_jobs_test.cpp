// check's conformance part side by side: the same report as one run after
// another, and a worker pool that hands back, or throws, and leaves no
// process behind.
#include "check.h"
#include "check_report.h"
#include "elf_file.h"
#include "worker_pool.h"

#include <gtest/gtest.h>
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
// Without valgrind's header this constant stands in, so the skip in the CheckJobs test still
// compiles and is not taken.
#define RUNNING_ON_VALGRIND 0
#endif

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace {

// Flattens a whole report into one string so that two runs compare with a single EXPECT_EQ: one
// line per result with status, rule id and summary, then its details, indented by two spaces.
std::string reportOf(const std::string &path, unsigned jobs, const std::set<std::string> &only)
{
    std::string error;
    std::optional<macrohost::ElfFile> file = macrohost::readElfFile(path, error);
    if (!file)
        return "cannot read " + path + ": " + error;
    macrohost::CheckOptions o;
    // The same seed goes into each call, so that the job count is the only option that differs
    // between two reports of one case.
    o.seed = 7;
    o.jobs = jobs;
    o.only = only;
    std::string all;
    // The range is a member of the call's result; if that is a temporary, binding to its member
    // keeps the whole report alive until the loop ends.
    for (const macrohost::RuleResult &r : macrohost::checkPlugin(*file, path, o).results) {
        all += std::string(macrohost::statusWord(r.status)) + " " + macrohost::ruleId(r.rule) + ": " + r.summary + "\n";
        for (const std::string &d : r.details)
            all += "  " + d + "\n";
    }
    return all;
}

TEST(CheckJobs, ReportsWhatOneRunAfterAnotherReports)
{
    if (RUNNING_ON_VALGRIND)
        GTEST_SKIP() << "millions of cases, twice over, under valgrind";
    const std::string validator = MACRO_VALIDATOR_DIR;
    struct Case {
        std::string plugin;
        std::set<std::string> only;
    };
    const Case cases[] = {
        {std::string(MACRO_PLUGIN_DIR) + "/rowshift.so", {"trim1", "xReadLocal", "DrawPiex"}},
        // Failures in every part: the first ones shown are the lowest cases.
        {validator + "/fault_grey_many.so", {"RGBGray"}},
    };
    for (const Case &c : cases) {
        // The one-job report is the reference. The others are compared with it as whole strings,
        // so a result in another place, a changed status or a different detail all fail.
        std::string one = reportOf(c.plugin, 1, c.only);
        for (unsigned jobs : {3u})
            EXPECT_EQ(reportOf(c.plugin, jobs, c.only), one) << c.plugin << " with " << jobs << " jobs";
    }
}

// Whether this process has a child left, reaped or not.
bool anyChildLeft()
{
    // WNOHANG keeps this from blocking: 0 means a child still runs, a positive value means one had
    // exited and was reaped just now, and -1 with ECHILD means there is none. errno is read only
    // after waitpid has returned -1, so it is not a stale value.
    return waitpid(-1, nullptr, WNOHANG) >= 0 || errno != ECHILD;
}

TEST(WorkerPool, HandsBackEachJobsStringInOrder)
{
    // Nine jobs for four workers, so a worker has to take more than one. Job 0 returns an empty
    // string and job 8 returns 40000 times 'i': length and letter both differ per job, which shows
    // a swapped, lost or shortened result.
    std::vector<std::string> got = macrohost::runInWorkers(
        9, 4, [](std::size_t i) { return std::string(i * 5000, static_cast<char>('a' + i)); });
    ASSERT_EQ(got.size(), 9u);
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], std::string(i * 5000, static_cast<char>('a' + i))) << "job " << i;
    EXPECT_FALSE(anyChildLeft());
}

TEST(WorkerPool, ThrowsWhatAJobThrewOrHowAWorkerDied)
{
    // The jobs capture nothing, so the lambdas convert to plain function pointers. Each one fails
    // at a single index and returns normally at the others; want is the part of the exception's
    // text that must appear.
    struct Case {
        const char *what;
        void (*job)(std::size_t);
        const char *want;
    };
    const Case cases[] = {
        {"a job that throws", [](std::size_t i) { if (i == 3) throw std::runtime_error("job 3 gave up"); }, "job 3 gave up"},
        {"a worker that is killed", [](std::size_t i) { if (i == 2) raise(SIGKILL); }, "was killed by"},
        {"a worker that exits", [](std::size_t i) { if (i == 1) _exit(7); }, "exited with status 7"},
    };
    for (const Case &c : cases) {
        // Stays empty when nothing is thrown, so a pool that returns normally fails the search for
        // want below.
        std::string error;
        try {
            macrohost::runInWorkers(6, 3, [&](std::size_t i) {
                c.job(i);
                // The others are still running when one fails.
                if (i != 0)
                    usleep(200 * 1000);
                // Reached by job 0 at once and by the others after 200 ms. The failing index
                // leaves before its sleep, so the pool has to deal with workers that are still
                // busy.
                return std::string("done");
            });
        } catch (const std::runtime_error &e) {
            error = e.what();
        }
        EXPECT_NE(error.find(c.want), std::string::npos) << c.what << ": threw \"" << error << "\", want \"" << c.want << "\"";
        // The workers must be reaped by the time the exception arrives here, not at some later
        // point.
        EXPECT_FALSE(anyChildLeft()) << c.what << ": a worker is left";
    }
}

} // namespace

namespace {

TEST(WorkerPool, StopsAJobAtItsDeadline)
{
    // 70000 bytes are more than the 65536 a Linux pipe holds by default, so a result sent through
    // one has to be read while the worker is still writing.
    std::optional<std::string> quick = macrohost::runInWorkerWithin(30, [] { return std::string(70000, 'q'); });
    EXPECT_EQ(quick, std::string(70000, 'q'));
    // The job sleeps for 60 seconds against a deadline of 50 milliseconds. An empty optional
    // reports the missed deadline, and the check for children after it shows that the sleeper was
    // ended and reaped.
    std::optional<std::string> late = macrohost::runInWorkerWithin(0.05, [] {
        sleep(60);
        return std::string("woke");
    });
    EXPECT_FALSE(late.has_value()) << "handed back \"" << late.value_or("") << "\" past its deadline";
    EXPECT_FALSE(anyChildLeft());
    // An exception from the job stays distinct from a missed deadline: it arrives as a
    // runtime_error with the same text, not as an empty optional.
    std::string error;
    try {
        macrohost::runInWorkerWithin(30, []() -> std::string { throw std::runtime_error("no tables"); });
    } catch (const std::runtime_error &e) {
        error = e.what();
    }
    EXPECT_EQ(error, "no tables");
}

// What one macrohost hands another comes back as it was, whatever bytes
// the paths and messages hold; any other text is refused, not half read.
TEST(CheckWire, HandsReportsOverWhole)
{
    using macrohost::RuleResult;
    // The values aim at the separators of the format: spaces, line breaks, an empty detail, an
    // empty path. The path's own "%41" would come back as "A" if the percent sign were not escaped
    // as well.
    std::vector<macrohost::CheckReport> sent = {
        {"dir with space/%41\xe2\x80\xa6.so", "", {{RuleResult::Fail, macrohost::Rule::Exports, "0 of 14\nnames", {"", "a  b"}},
                                                  {RuleResult::Note, macrohost::Rule::Conformance, "", {}}}},
        {"/nonexistent.so", "cannot open /nonexistent.so: No such file", {}},
        {"", "", {{RuleResult::Warn, macrohost::Rule::Soname, "x\r\t\x01", {"d"}}, {RuleResult::Ok, macrohost::Rule::File, "ok", {}}}},
    };
    std::string wire = macrohost::formatWire(sent);
    std::vector<macrohost::CheckReport> got;
    std::string error;
    ASSERT_TRUE(macrohost::parseWire(wire, got, error)) << error << "\n" << wire;
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(got[i].path, sent[i].path);
        EXPECT_EQ(got[i].error, sent[i].error);
        ASSERT_EQ(got[i].results.size(), sent[i].results.size()) << "report " << i;
        for (std::size_t k = 0; k < sent[i].results.size(); ++k) {
            const RuleResult &a = got[i].results[k], &b = sent[i].results[k];
            EXPECT_TRUE(a.status == b.status && a.rule == b.rule && a.summary == b.summary && a.details == b.details)
                << "report " << i << ", result " << k << ": " << macrohost::ruleId(a.rule) << " \"" << a.summary << "\"";
        }
    }
    // Finds the line break before the last report. Keeping that break and adding "done" gives a
    // well-formed text with two of the three reports, unlike the cuts by 5 and 2 characters, which
    // damage the closing line.
    std::size_t lastReport = wire.rfind("\nreport ");
    const struct {
        const char *what;
        std::string text;
    } bad[] = {
        {"nothing", ""},
        {"cut before done", wire.substr(0, wire.size() - 5)},
        {"cut inside a line", wire.substr(0, wire.size() - 2)},
        {"cut before its last report", wire.substr(0, lastReport + 1) + "done\n"},
        {"another header", "macrohost-check-wire 2\ndone\n"},
        {"a bad escape", "macrohost-check-wire 1\nreport a%4\ndone\n"},
        {"an unknown status", "macrohost-check-wire 1\nreport a\nresult maybe file x\ndone\n"},
        {"a detail before any result", "macrohost-check-wire 1\nreport a\ndetail x\ndone\n"},
        {"text after done", wire + "report b\n"},
    };
    for (const auto &b : bad) {
        bool parsed = macrohost::parseWire(b.text, got, error);
        // The one row that must parse. The format carries no count, so only a caller who knows how
        // many reports to expect can notice the missing one.
        if (std::string(b.what) == "cut before its last report") {
            // A shorter, complete text is still a text: the caller counts.
            EXPECT_TRUE(parsed && got.size() == sent.size() - 1) << b.what;
            continue;
        }
        EXPECT_FALSE(parsed) << b.what << ": parsed " << got.size() << " reports";
    }
}

} // namespace
