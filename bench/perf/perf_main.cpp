// The performance driver: runs every measurement several times against its
// reference in the same run, prints one table of medians with the ratios
// first, and writes the data behind the plots.
//
//   tamberlo_perf [--runs N] [--out DIR] [--only LIST] [--seconds T]
//                 [--timing-mode M] [--requests N] [--quick] [--server PATH] [--threads N]
//
// --threads N starts the servers of the DSP part with "-threads N" (the
// capacity part compares thread counts itself).
// LIST is a comma-separated choice of dsp, rr, fan, latency, onset, bundles, mem, cap, jack.
// T is both the DSP comparison's length and each capacity probe's window.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "Harness.h"
#include "Measures.h"

namespace {

// The parts hold the short names that main looks up one by one before calling each measurement. A
// name from --only that matches none of those lookups selects nothing and is not reported.
struct Options {
    Config config;
    int32_t runs = 3;
    std::set<std::string> parts{"dsp", "rr", "fan", "latency", "onset", "bundles", "mem", "cap", "jack"};
};

void usage() {
    std::puts(
        "usage: tamberlo_perf [--runs N] [--out DIR] [--only dsp,rr,fan,latency,onset,bundles,mem,cap,jack] [--seconds T]\n"
        "                     [--timing-mode 0|1] [--requests N] [--quick] [--server PATH] [--threads N]");
}

// Flags are taken from left to right, so a later one overrides an earlier one: "--quick --seconds
// 10" compares 10 s of audio, while "--seconds 10 --quick" compares 3 s. A value flag that ends
// the command line without its value falls through to the last branch, which prints the usage and
// returns false.
bool parseOptions(int argc, char** argv, Options* options) {
    Config& config = options->config;
    config.server = TAMBERLO_PERF_SERVER;
    config.outputDirectory = "perf-results";
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        const bool hasValue = i + 1 < argc;
        if (flag == "--runs" && hasValue) {
            // Text that is not a number reads as 0 and is raised to 1, so at least one run takes
            // place.
            options->runs = std::max(1, std::atoi(argv[++i]));
        } else if (flag == "--out" && hasValue) {
            config.outputDirectory = argv[++i];
        } else if (flag == "--server" && hasValue) {
            config.server = argv[++i];
        } else if (flag == "--seconds" && hasValue) {
            config.audioSeconds = std::max(1.0, std::atof(argv[++i]));
            // Both lengths follow the one flag; only --quick sets them apart, to 3 s and 5 s.
            config.capacitySeconds = config.audioSeconds;
        } else if (flag == "--requests" && hasValue) {
            config.requests = std::max(100, std::atoi(argv[++i]));
        } else if (flag == "--timing-mode" && hasValue) {
            config.timingMode = std::atoi(argv[++i]);
        } else if (flag == "--threads" && hasValue) {
            config.serverThreads = std::max(0, std::atoi(argv[++i]));
        } else if (flag == "--only" && hasValue) {
            // The default holds every part, so it must be emptied before the chosen names are
            // added, or --only would restrict nothing.
            options->parts.clear();
            std::stringstream list(argv[++i]);
            std::string part;
            while (std::getline(list, part, ',')) options->parts.insert(part);
        } else if (flag == "--quick") {
            config.audioSeconds = 3.0;
            config.requests = 4000;
            config.writeRequests = 1000;
            config.fanOutSeconds = 3.0;
            config.latencyEvents = 30;
            config.onsetEvents = 20;
            config.capacitySeconds = 5.0;
        } else {
            usage();
            return false;
        }
    }
    return true;
}

// An absent series and an empty one both come back as null, so a caller that has checked the
// pointer can take a median of at least one value. The pointer refers to the vector inside the
// results, not to a copy.
const std::vector<double>* find(const Results& results, const std::string& name) {
    const auto found = results.find(name);
    return found == results.end() || found->second.empty() ? nullptr : &found->second;
}

// NAN stands for "not measured" from here on, and number() prints it as n/a.
double medianOf(const Results& results, const std::string& name) {
    const auto* values = find(results, name);
    return values != nullptr ? median(*values) : NAN;
}

// The median of the run-by-run ratios when both were measured in every run,
// the ratio of the medians otherwise.
double ratioOf(const std::vector<double>& values, const std::vector<double>& references) {
    // Equal lengths are the only sign that the values pair up run by run. For 10, 20, 30 against
    // 10, 10, 30 the ratios are 1, 2, 1 and their median is 1, whereas the ratio of the medians
    // would be 20 / 10 = 2. Pairing keeps a disturbance that hit both sides of one run out of the
    // result.
    if (values.size() == references.size()) {
        std::vector<double> ratios;
        for (size_t k = 0; k < values.size(); ++k) ratios.push_back(values[k] / references[k]);
        return median(ratios);
    }
    // The lengths differ when a measurement gave up in some run: measureTimedBundles, for one,
    // adds nothing if the server does not start or a series has no onsets. Values can then no
    // longer be matched by index.
    return median(values) / median(references);
}

std::string number(double value) {
    // This test must come first: comparisons with NaN are false, so it would otherwise reach the
    // last branch and be printed as a number.
    if (std::isnan(value)) return "n/a";
    char text[32];
    // Larger figures get fewer decimals, and whole ones none: 256.4 gives "256", 3.0 gives "3",
    // 12.34 gives "12.3" and 0.98765 gives "0.988". The magnitude decides, so a negative onset
    // error is formatted like a positive one.
    if (std::fabs(value) >= 100 || value == std::floor(value)) {
        std::snprintf(text, sizeof text, "%.0f", value);
    } else if (std::fabs(value) >= 10) {
        std::snprintf(text, sizeof text, "%.1f", value);
    } else {
        std::snprintf(text, sizeof text, "%.3f", value);
    }
    return text;
}

// The Markdown table grows row by row. Each row is turned into text at once, so a series changed
// after its row was added no longer affects that row.
struct Table {
    std::ostringstream text;

    Table() {
        text << "| figure | Tamberlo | reference | ratio | goal |\n";
        text << "|---|---:|---|---:|---|\n";
    }

    // The reference's label and its value share one cell, so a row reads like "| figure | 95 |
    // echo 100 | 0.950 | >= 0.8 |". The goal is only printed beside the ratio; nothing here tests
    // the ratio against it.
    void row(const std::string& figure, double value, const std::string& reference, double referenceValue,
             double ratio, const std::string& goal) {
        text << "| " << figure << " | " << number(value) << " | " << reference << " " << number(referenceValue)
             << " | " << (std::isnan(ratio) ? "n/a" : number(ratio)) << " | " << goal << " |\n";
    }

    // A figure against a reference measured in the same runs.
    void compare(const Results& results, const std::string& figure, const std::string& name,
                 const std::string& reference, const std::string& referenceName, const std::string& goal) {
        const auto* values = find(results, name);
        const auto* references = find(results, referenceName);
        // When either side is missing the row stays, with n/a in place of the numbers, so leaving
        // parts out with --only does not shift the rest of the table.
        if (values == nullptr || references == nullptr) {
            row(figure, NAN, reference, NAN, NAN, goal);
            return;
        }
        row(figure, median(*values), reference, median(*references), ratioOf(*values, *references), goal);
    }
};

// Sums of two series run by run (a period's work plus the echo's latency).
std::vector<double> sumByRun(const Results& results, const std::string& a, const std::string& b) {
    std::vector<double> sums;
    const auto* first = find(results, a);
    const auto* second = find(results, b);
    // An empty sum counts as missing in find(), so the row that uses it as its reference shows
    // n/a.
    if (first == nullptr || second == nullptr) return sums;
    // Index k is taken as the same run in both series. Peaks of 300, 320, 310 with echo figures of
    // 40, 50, 45 give 340, 370, 355, and ratioOf then divides the second run's add_event p99 by
    // 370. If one series is shorter, the extra values of the other are dropped.
    for (size_t k = 0; k < std::min(first->size(), second->size()); ++k) sums.push_back((*first)[k] + (*second)[k]);
    return sums;
}

// The results are taken by value because reference series are added to them below (the write bound
// and the constant periods). Those stay in this copy and do not reach the results.txt that main
// writes from its own.
std::string buildTable(const Options& options, Results results) {
    const Config& config = options.config;
    Table table;
    for (int32_t k : config.instanceCounts) {
        const std::string K = std::to_string(k);
        table.compare(results, "1. DSP CPU s, K=" + K + ", T=" + number(config.audioSeconds) + " s", "dsp.server." + K,
                      "csound -n", "dsp.csound." + K, "<= 1.02");
    }
    for (int32_t k : config.instanceCounts) {
        const std::string K = std::to_string(k);
        table.compare(results, "1. DSP CPU s, K=" + K + ", vs Csound in real time", "dsp.server." + K,
                      "csound + jackd, real time", "dsp.csound_realtime." + K, "");
    }
    for (int32_t k : config.instanceCounts) {
        const std::string K = std::to_string(k);
        table.compare(results, "1. performance code without a clock, CPU s, K=" + K, "dsp.unpaced." + K, "csound -n",
                      "dsp.csound." + K, "");
    }
    const std::string depth = std::to_string(config.pipelineDepth);
    for (const std::string& n : {std::string("1"), depth}) {
        const std::string inFlight = n == "1" ? "1 in flight" : n + " pipelined";
        for (const PlacementName& placement : kPlacements) {
            const std::string series = n + placement.suffix;
            const std::string where = placement.where;
            table.compare(results, "2. /piano/ksmps replies/s, " + inFlight + where, "rr.ksmps." + series + ".rate",
                          "echo", "rr.echo." + series + ".rate", ">= 0.8");
            table.compare(results, "2. /piano/ksmps p99 us, " + inFlight + where, "rr.ksmps." + series + ".p99",
                          "echo", "rr.echo." + series + ".p99", "<= 1.5");
            // This derived reference has to be stored before the comparison that looks it up by
            // name. It is the longest wait an add_event is allowed: the peak work of a period,
            // plus what the bare echo takes at its 99th percentile.
            results["rr.write_bound." + series] = sumByRun(results, "rr.period_work.peak", "rr.echo." + series + ".p99");
            table.compare(results, "2. add_event p99 us, " + inFlight + where, "rr.add_event." + series + ".p99",
                          "period work + echo p99", "rr.write_bound." + series, "<= 1.0");
        }
        // These rows stand outside the placement loop and name their series without a suffix, so
        // they cover the kernel's placement only.
        table.compare(results, "2. add_event replies/s, " + inFlight, "rr.add_event." + n + ".rate", "echo",
                      "rr.echo." + n + ".rate", "");
        table.compare(results, "2. /piano/ksmps replies/s, " + inFlight + ", vs other server", "rr.ksmps." + n + ".rate",
                      "other /status", "rr.other." + n + ".rate", "");
        table.compare(results, "2. /piano/ksmps p99 us, " + inFlight + ", vs other server", "rr.ksmps." + n + ".p99",
                      "other /status", "rr.other." + n + ".p99", "");
    }
    table.compare(results, "3. fan-out notifications/s (8 clients, 16 instances)", "fan.delivered_per_second",
                  "one per client per period", "fan.expected_per_second", "= 1.0");
    // The goal is a count of zero, so no ratio is formed; the second number only tells how many
    // periods the overruns are counted against.
    table.row("3. fan-out overrun periods", medianOf(results, "fan.overruns"), "periods",
              medianOf(results, "fan.periods"), NAN, "0");
    // The period is a constant, but compare() needs a series, so 256 is repeated once for each
    // measured value. The ratio then reads as periods: a median latency of 384 frames gives 1.500.
    // Without latency results the series is empty and the rows show n/a.
    results["period.256"] = std::vector<double>(find(results, "latency.median") ? find(results, "latency.median")->size() : 0, 256.0);
    table.compare(results, "4. event-to-sound latency, median frames (period 256)", "latency.median", "period",
                  "period.256", "");
    table.compare(results, "4. event-to-sound latency, p99 frames (period 256)", "latency.p99", "period", "period.256",
                  "");
    // The two periods must match those main passes to measureOnsetError, since the period is part
    // of the series' name. Replacing "period.256" here does no harm to the latency rows above,
    // whose text is already written.
    for (int32_t period : {256, 2000}) {
        const std::string p = std::to_string(period);
        results["period." + p] =
            std::vector<double>(find(results, "onset." + p + ".median") ? find(results, "onset." + p + ".median")->size() : 0,
                                static_cast<double>(period));
        table.compare(results, "4. sequencer onset error, median frames (period " + p + ", mode " +
                                   std::to_string(config.timingMode) + ")",
                      "onset." + p + ".median", "period", "period." + p, "");
        table.compare(results, "4. sequencer onset error, max abs frames (period " + p + ", mode " +
                                   std::to_string(config.timingMode) + ")",
                      "onset." + p + ".max_abs", "period", "period." + p, "");
    }
    for (int32_t period : {256, 2000}) {
        const std::string p = std::to_string(period);
        // The onset part has usually filled this constant series already; it is built here only
        // when that part was not measured and the bundles were. If both ran but their lengths
        // differ, ratioOf falls back to the ratio of medians, which is the same figure for a
        // constant reference.
        if (find(results, "period." + p) == nullptr && find(results, "bundles." + p + ".stamped.max_abs") != nullptr) {
            results["period." + p] = std::vector<double>(find(results, "bundles." + p + ".stamped.max_abs")->size(),
                                                         static_cast<double>(period));
        }
        // The names are those that measureTimedBundles forms from "bundles.", the period and the
        // series, followed by the suffix that report() adds. A change on either side must be made
        // on both, or the row turns to n/a.
        table.compare(results, "4. stamped bundles, max abs onset error frames (period " + p + ")",
                      "bundles." + p + ".stamped.max_abs", "period", "period." + p, "");
        table.compare(results, "4. unstamped events, onset spread frames (period " + p + ")",
                      "bundles." + p + ".unstamped.spread", "period", "period." + p, "");
        table.compare(results, "4. stamped MIDI notes, max abs onset error frames (period " + p + ", ksmps 1)",
                      "bundles." + p + ".midi.max_abs", "period", "period." + p, "");
    }
    table.compare(results, "5. resident memory KiB, idle server", "mem.idle", "csound -n peak", "mem.csound", "");
    table.compare(results, "7. JACK device: event-to-sound latency, median frames (period 256)",
                  "jack.latency.jack.median", "clock device", "jack.latency.clock.median", "");
    table.compare(results, "7. JACK device: event-to-sound latency, p99 frames (period 256)", "jack.latency.jack.p99",
                  "clock device", "jack.latency.clock.p99", "");
    for (int32_t k : config.instanceCounts) {
        const std::string K = std::to_string(k);
        table.compare(results, "7. JACK device: server CPU us per period, K=" + K, "jack.dsp.jack." + K,
                      "clock device", "jack.dsp.clock." + K, "<= 1.05");
    }
    table.compare(results, "5. added KiB per instance, compiled", "mem.per_compiled", "csound -n peak", "mem.csound",
                  "");
    table.compare(results, "5. added KiB per instance, performing", "mem.per_performing", "csound -n peak",
                  "mem.csound", "");
    const std::string window = ", T=" + number(config.capacitySeconds) + " s, period 256";
    table.compare(results, "6. capacity, -threads 1, instances" + window, "cap.threads1", "csound + jackd",
                  "cap.jack", "");
    table.compare(results, "6. capacity, default threads, instances" + window, "cap.default", "csound + jackd",
                  "cap.jack", ">= 1.2");
    // Here the server is its own reference: the single-threaded capacity that was compared with
    // JACK two rows above now shows how much the further threads bring.
    table.compare(results, "6. capacity, default threads against -threads 1" + window, "cap.default", "-threads 1",
                  "cap.threads1", ">= 1.8");
    // Unlike the rows made by compare(), this one is left out altogether when there is nothing to
    // show.
    if (find(results, "cap.jack_alone_xruns") != nullptr) {
        table.row("6. capacity, xrun reports of the JACK server alone (no clients)",
                  medianOf(results, "cap.jack_alone_xruns"), "window s", config.capacitySeconds, NAN, "0");
    }
    return table.text.str();
}

std::string requestReplyDetails(const Results& results) {
    std::ostringstream text;
    text << "| series | replies/s | p50 us | p99 us | p999 us |\n|---|---:|---:|---:|---:|\n";
    std::vector<std::string> names;
    for (const PlacementName& placement : kPlacements) {
        const std::string suffix = placement.suffix;
        for (const std::string n : {"1", "64"}) {
            for (const std::string kind : {"echo.", "ksmps.", "add_event."}) names.push_back(kind + n + suffix);
            // The other server has series without a placement suffix only, so it is listed once
            // for each depth.
            if (suffix.empty()) names.push_back("other." + n);
        }
    }
    for (const std::string& series : names) {
        // The rate decides whether a series was measured; the names are composed from all
        // combinations, and those without results get no line.
        if (find(results, "rr." + series + ".rate") == nullptr) continue;
        const std::string prefix = "rr." + series;
        text << "| " << series << " | " << number(medianOf(results, prefix + ".rate")) << " | "
             << number(medianOf(results, prefix + ".p50")) << " | " << number(medianOf(results, prefix + ".p99"))
             << " | " << number(medianOf(results, prefix + ".p999")) << " |\n";
    }
    return text.str();
}

// The placement suffix a series' name ends in ("" for the kernel's).
std::string placementSuffix(const std::string& name) {
    for (const PlacementName& placement : kPlacements) {
        const std::string suffix = placement.suffix;
        // Every string ends with the empty string, so an entry without a suffix would match at
        // once and hide the placements after it. It is skipped, and the empty result is returned
        // only once no other suffix fits.
        if (!suffix.empty() && name.ends_with(suffix)) return suffix;
    }
    return "";
}

// One block per system (gnuplot's `index`), in a fixed order, each probe a
// line; a system that was not measured leaves an empty block.
void writeCapacityProbes(const std::string& path, const Series& series) {
    std::ofstream file(path);
    file << "# capacity probes of the last run, one block per system: -threads 1, default threads, csound + jackd\n"
            "# cpu: CPU time of all the system's processes over wall time, % of one processor\n"
            "# load: the server's \"/status\" load (% of the period spent computing it), or JACK's DSP load\n";
    // The order fixes the block numbers a plot refers to: index 0 is -threads 1, index 1 the
    // default threads, index 2 csound with jackd.
    for (const char* system : {"threads1", "default", "jack"}) {
        file << "# " << system << "\n# instances passed cpu load_average load_peak overruns missed\n";
        const auto found = series.capacityProbes.find(system);
        if (found != series.capacityProbes.end()) {
            // The series is const, so a copy is sorted. Rising instance counts let a plot join the
            // points from left to right, whatever order the probes were made in.
            std::vector<CapacityProbe> probes = found->second;
            std::sort(probes.begin(), probes.end(),
                      [](const CapacityProbe& a, const CapacityProbe& b) { return a.instances < b.instances; });
            for (const CapacityProbe& probe : probes) {
                if (!probe.measured) continue;
                file << probe.instances << " " << (probe.passed ? 1 : 0) << " " << probe.cpuPercent << " "
                     << probe.averageLoad << " " << probe.peakLoad << " " << probe.overruns << " " << probe.missed
                     << "\n";
            }
        }
        // Gnuplot starts a new index after two blank lines. They are written for a system without
        // probes too.
        file << "\n\n";
    }
}

void writeSeries(const std::string& directory, const Series& series) {
    // This has to come before any file is opened, as an ofstream does not create directories and
    // fails without a message. The raw results and table.md, which main writes afterwards, rely on
    // it as well.
    std::filesystem::create_directories(directory);
    // One file for the kernel's placement of the peers and one for the
    // client's CPU (the two panels of the plot), the series named without
    // their placement.
    for (const auto& [fileName, placement] : {std::pair{"latency_percentiles.dat", kPlacements[0]},
                                              std::pair{"latency_percentiles_client_cpu.dat", kPlacements[1]}}) {
        // The columns are gathered first so that the heading and each row below run through them
        // in the same order. They point into the series, which outlives them.
        std::vector<std::pair<std::string, const std::vector<double>*>> columns;
        for (const auto& [name, values] : series.latencyMicroseconds) {
            const std::string suffix = placementSuffix(name);
            if (suffix != placement.suffix) continue;
            // Only the placement is cut off, so the same series carries the same column name in
            // both files.
            columns.emplace_back(name.substr(0, name.size() - suffix.size()), &values);
        }
        std::ofstream file(directory + "/" + fileName);
        file << "percentile";
        for (const auto& [name, values] : columns) file << " " << name;
        file << "\n";
        for (double q : {50.0, 75.0, 90.0, 95.0, 99.0, 99.5, 99.9}) {
            file << q;
            // The rows are given in percent, but percentile() takes a fraction: 99.9 becomes
            // 0.999.
            for (const auto& [name, values] : columns) file << " " << percentile(*values, q / 100.0);
            file << "\n";
        }
    }
    {
        std::ofstream file(directory + "/onset_errors.dat");
        file << "event";
        for (const auto& [period, errors] : series.onsetErrors) file << " period" << period;
        file << "\n";
        // The periods may have different numbers of onsets, and the longest decides how many rows
        // are written.
        size_t longest = 0;
        for (const auto& [period, errors] : series.onsetErrors) longest = std::max(longest, errors.size());
        for (size_t k = 0; k < longest; ++k) {
            file << k;
            for (const auto& [period, errors] : series.onsetErrors) {
                if (k < errors.size()) {
                    file << " " << errors[k];
                } else {
                    // A placeholder keeps the later columns in place. With 20 errors for one
                    // period and 18 for the other, rows 18 and 19 hold NaN for the shorter one,
                    // which gnuplot leaves undrawn.
                    file << " NaN";
                }
            }
            file << "\n";
        }
    }
    writeCapacityProbes(directory + "/capacity.dat", series);
    {
        std::ofstream file(directory + "/event_latency.dat");
        file << "# event latency_frames\n";
        for (size_t k = 0; k < series.eventLatencies.size(); ++k) file << k << " " << series.eventLatencies[k] << "\n";
    }
}

// The single values follow the median, so the spread between runs can still be seen, which the
// table hides.
void writeRawResults(const std::string& path, const Results& results) {
    std::ofstream file(path);
    file << "# name median values...\n";
    for (const auto& [name, values] : results) {
        file << name << " " << median(values);
        for (double value : values) file << " " << value;
        file << "\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, &options)) return 2;
    Config& config = options.config;
    // Checked before anything is measured, so that a wrong path ends the program at once with 1; a
    // bad command line ends it with 2.
    if (access(config.server.c_str(), X_OK) != 0) {
        std::printf("no server binary at %s\n", config.server.c_str());
        return 1;
    }
    const bool requestReply = options.parts.count("rr") != 0;
    Results results;
    Series series;
    // Each run goes through all chosen parts before the next begins, instead of repeating one
    // part. The values of a series are thus spread over the whole session, and the results grow by
    // run, which is the order ratioOf relies on when it pairs them.
    for (int32_t run = 1; run <= options.runs; ++run) {
        std::printf("== run %d of %d\n", run, options.runs);
        // Output to a pipe or file is held back in a buffer; without the flush the heading would
        // appear long after its run began.
        std::fflush(stdout);
        if (options.parts.count("dsp")) measureDspOverhead(config, results);
        if (requestReply) measureRequestReply(config, results, series);
        if (options.parts.count("fan")) measureFanOut(config, results);
        if (options.parts.count("latency")) measureEventLatency(config, results, series);
        if (options.parts.count("onset")) {
            measureOnsetError(config, 256, results, series);
            measureOnsetError(config, 2000, results, series);
        }
        if (options.parts.count("bundles")) {
            // Each call plays 3 * 200 events 3307 frames apart, about 45 s at 44100 frames a
            // second. The counts are constants there, so --quick does not shorten it.
            measureTimedBundles(config, 256, results);
            measureTimedBundles(config, 2000, results);
        }
        if (options.parts.count("mem")) measureMemory(config, results);
        if (options.parts.count("cap")) measureCapacity(config, results, series);
        if (options.parts.count("jack")) measureJackDevice(config, results);
    }
    const std::string table = buildTable(options, results);
    const std::string details = requestReplyDetails(results);
    std::printf("\nMedians of %d runs (ratio = Tamberlo / reference, each pair measured in the same run):\n\n%s\n",
                options.runs, table.c_str());
    if (requestReply) std::printf("Request/reply series:\n\n%s\n", details.c_str());
    // The order matters: writeSeries creates the output directory that the two writes after it
    // need.
    writeSeries(config.outputDirectory, series);
    writeRawResults(config.outputDirectory + "/results.txt", results);
    // The details are saved even if the request/reply part was left out; they then consist of the
    // table's heading alone.
    std::ofstream(config.outputDirectory + "/table.md") << table << "\n" << details;
    std::printf("data for the plots in %s\n", config.outputDirectory.c_str());
    return 0;
}
