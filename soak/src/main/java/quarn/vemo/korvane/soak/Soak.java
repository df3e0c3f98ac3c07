package quarn.vemo.korvane.soak;

import java.io.IOException;
import java.io.PrintStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.concurrent.Executors;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.Lock;
import java.util.stream.Stream;
import quarn.vemo.korvane.Index;
import quarn.vemo.korvane.soak.Tally.Op;
import quarn.vemo.korvane.soak.Tally.Refusal;

/**
 * A long run under load: worker threads add, search, read back, remove, rename, save and view on two indexes (f32
 * l2sq with 128 dimensions and f16 cos with 64) for a given time, checking results as they go, while the resident
 * set is sampled every minute.
 *
 * <pre>
 * java -cp korvane-2.24.0.jar:korvane-soak-2.24.0.jar quarn.vemo.korvane.soak.Soak
 *     [--duration 30m] [--warmup 5m] [--threads 8] [--identities 2500] [--sample 1m] [--folder DIR]
 * </pre>
 *
 * Durations take a unit (s, m or h); a bare number is minutes, and {@code --minutes N} is {@code --duration N}. The
 * warm-up defaults to a fifth of the run, at most five minutes. Each worker owns {@code identities} identities per
 * index, so an index never holds more than threads x identities entries, which is the capacity reserved for it.
 *
 * <p>It reports the operations done per kind, the errors (unexpected exceptions and failed checks; the first five
 * are printed with their stack traces), how often a search for the vector of a present entry missed it (per index,
 * for entries just added, added earlier, and in saved files; and per sample, to show whether the graph's reach
 * settles), and the memory: the resident set at every sample, at the end of the warm-up and at the end, beside the
 * indexes' own {@link Index#memoryUsage()}, so that a leak can be told from the indexes growing. Exits with status 1
 * when there was any error.
 */
public final class Soak {
    /** Files each index is saved into in turn. */
    private static final int FILES_PER_LANE = 4;
    private static final int TRACES_PRINTED = 5;
    /** The share of entries just added that a search for their own vector may miss: 50 times the rate seen. */
    private static final double FRESH_MISS_LIMIT = 0.001;
    private static final double MIB = 1024 * 1024;

    private final PrintStream out = System.out;
    private final Options options;
    private final List<Sample> samples = Collections.synchronizedList(new ArrayList<>());
    private Lane[] lanes;
    private Tally tally;
    private long start;

    private Soak(Options options) {
        this.options = options;
    }

    public static void main(String[] args) throws Exception {
        Options options;
        try {
            options = Options.parse(args);
        } catch (IllegalArgumentException e) {
            System.err.println("soak: " + e.getMessage());
            System.err.println("usage: Soak [--duration 30m | --minutes 30] [--warmup 5m] [--threads 8]"
                    + " [--identities 2500] [--sample 1m] [--folder DIR]");
            System.exit(2);
            return;
        }
        System.exit(new Soak(options).run());
    }

    /** A reading of the process and the indexes at one moment. */
    private record Sample(String label, long elapsed, ResidentSet resident, long indexMemory, long[] sizes,
            long operations, long errors, long searchedFor, long missed) {}

    private int run() throws Exception {
        Path folder = Files.createTempDirectory(options.folder, "korvane-soak-");
        ResidentSet before = ResidentSet.read();
        tally = new Tally(TRACES_PRINTED, System.err);
        lanes = new Lane[] {
            new Lane("f32", "l2sq", "f32", 128, options.threads, options.identities, FILES_PER_LANE, folder, 11),
            new Lane("f16", "cos", "f16", 64, options.threads, options.identities, FILES_PER_LANE, folder, 12),
        };
        printHeader(folder);

        ScheduledExecutorService sampler = Executors.newSingleThreadScheduledExecutor(runnable -> {
            Thread thread = new Thread(runnable, "soak-sampler");
            thread.setDaemon(true);
            return thread;
        });
        start = System.nanoTime();
        long deadline = start + options.duration;
        List<Thread> workers = new ArrayList<>();
        List<Worker> jobs = new ArrayList<>();
        for (int w = 0; w < options.threads; w++) {
            Worker job = new Worker(w, lanes, tally, start, deadline);
            Thread thread = new Thread(job, "soak-worker-" + w);
            // A worker catches what its calls throw; anything that still ends it is an error too.
            thread.setUncaughtExceptionHandler((dead, thrown) -> tally.unexpected(dead.getName() + " itself", thrown));
            jobs.add(job);
            workers.add(thread);
            thread.start();
        }
        sampler.scheduleAtFixedRate(() -> sampleOrCount("sample"), options.sampleEvery, options.sampleEvery,
                TimeUnit.NANOSECONDS);
        sampler.schedule(() -> sampleOrCount("warm-up end"), options.warmup, TimeUnit.NANOSECONDS);
        for (Thread thread : workers) {
            thread.join();
        }
        sampler.shutdownNow();
        sampler.awaitTermination(1, TimeUnit.MINUTES);
        Sample end = sample("end");

        out.println();
        out.println("== Final check: every worker's live entries read back, its absent ones absent");
        long[] live = new long[lanes.length];
        for (Worker job : jobs) {
            long[] held = job.verify();
            for (int l = 0; l < lanes.length; l++) {
                live[l] += held[l];
            }
        }
        for (int l = 0; l < lanes.length; l++) {
            long size = lanes[l].index.size();
            tally.check(size == live[l], lanes[l].name + ": size " + size + " at the end, but the workers hold "
                    + live[l] + " live entries");
        }
        checkFolder(folder);
        checkFreshMisses();

        for (Lane lane : lanes) {
            lane.index.close();
        }
        ResidentSet closed = ResidentSet.read();
        deleteFolder(folder);
        report(before, end, closed);
        return tally.errors() == 0 ? 0 : 1;
    }

    private void printHeader(Path folder) {
        Runtime runtime = Runtime.getRuntime();
        out.printf(Locale.ROOT, "== korvane %s soak: %s of load on %d threads, warm-up %s, a sample every %s%n",
                Index.libraryVersion(), clock(options.duration), options.threads, clock(options.warmup),
                clock(options.sampleEvery));
        for (Lane lane : lanes) {
            out.printf(Locale.ROOT, "   index %s: %s, capacity %d (%d identities x %d workers), %s kernels%n",
                    lane.name, lane.describe(), lane.index.capacity(), lane.identities, lane.workers,
                    lane.index.hardwareAcceleration());
        }
        out.printf(Locale.ROOT, "   files: %d per index in %s; Java %s, heap at most %.0f MiB, %d processors, pid %d%n",
                FILES_PER_LANE, folder, System.getProperty("java.version"), runtime.maxMemory() / MIB,
                runtime.availableProcessors(), ProcessHandle.current().pid());
        out.println();
        out.println("   elapsed      VmRSS   RssAnon   RssFile  index memory  live entries          operations   missed"
                + "  errors");
    }

    /** A scheduled sample: a failure is counted, since the executor would otherwise drop it and every later one. */
    private void sampleOrCount(String label) {
        try {
            sample(label);
        } catch (RuntimeException | Error thrown) {
            tally.unexpected("the " + label, thrown);
        }
    }

    private Sample sample(String label) {
        long elapsed = System.nanoTime() - start;
        ResidentSet resident = quietResidentSet();
        long memory = 0;
        long[] sizes = new long[lanes.length];
        for (int l = 0; l < lanes.length; l++) {
            memory += lanes[l].index.memoryUsage();
            sizes[l] = lanes[l].index.size();
        }
        long[] recall = tally.searchedForAndMissed();
        Sample sample;
        String missed;
        synchronized (samples) {
            Sample previous = samples.isEmpty() ? null : samples.get(samples.size() - 1);
            long searches = recall[0] - (previous == null ? 0 : previous.searchedFor());
            long misses = recall[1] - (previous == null ? 0 : previous.missed());
            missed = searches == 0 ? "-" : String.format(Locale.ROOT, "%.3f%%", 100.0 * misses / searches);
            sample = new Sample(label, elapsed, resident, memory, sizes, tally.operations(), tally.errors(), recall[0],
                    recall[1]);
            samples.add(sample);
        }
        StringBuilder live = new StringBuilder();
        for (int l = 0; l < lanes.length; l++) {
            live.append(l == 0 ? "" : " ").append(lanes[l].name).append(' ').append(sizes[l]);
        }
        out.printf(Locale.ROOT, "   %8s %7.1f M %7.1f M %7.1f M %11.1f M  %-20s %11d %8s %7d  %s%n",
                clock(elapsed), resident.total() / 1024.0, resident.anonymous() / 1024.0, resident.file() / 1024.0,
                memory / MIB, live, sample.operations(), missed, sample.errors(), label.equals("sample") ? "" : label);
        return sample;
    }

    /**
     * The resident set at a moment when no view or load of a saved file is open: a loaded copy holds as much
     * anonymous memory as its index, and a view maps its file, so a reading taken while some are open would move
     * with their number. Every open copy holds its file's read lock, so taking every file's write lock (in one
     * order: the workers take read locks in file order within a lane, and never of two lanes) waits for them to
     * close and keeps new ones from opening during the reading. Saves wait too, for a moment.
     */
    private ResidentSet quietResidentSet() {
        List<Lock> held = new ArrayList<>();
        try {
            for (Lane lane : lanes) {
                for (Lane.FileSlot file : lane.files) {
                    Lock lock = file.lock.writeLock();
                    lock.lock();
                    held.add(lock);
                }
            }
            return ResidentSet.read();
        } finally {
            for (Lock lock : held) {
                lock.unlock();
            }
        }
    }

    /**
     * After the run the folder holds the saved files and nothing else: a save that leaves a temporary behind is an
     * error.
     */
    private void checkFolder(Path folder) throws IOException {
        List<String> expected = new ArrayList<>();
        for (Lane lane : lanes) {
            for (Lane.FileSlot file : lane.files) {
                if (file.manifest != null) {
                    expected.add(Path.of(file.path).getFileName().toString());
                }
            }
        }
        try (Stream<Path> entries = Files.list(folder)) {
            entries.map(entry -> entry.getFileName().toString()).filter(name -> !expected.contains(name))
                    .forEach(name -> tally.failed("the save folder holds " + name + ", which no save should leave"));
        }
    }

    private static void deleteFolder(Path folder) throws IOException {
        try (Stream<Path> entries = Files.list(folder)) {
            for (Path entry : (Iterable<Path>) entries::iterator) {
                Files.delete(entry);
            }
        }
        Files.delete(folder);
    }

    private void report(ResidentSet before, Sample end, ResidentSet closed) {
        out.println();
        out.printf(Locale.ROOT, "== Operations in %s on %d threads%n", clock(end.elapsed()), options.threads);
        for (Op op : Op.values()) {
            long count = tally.operations(op);
            out.printf(Locale.ROOT, "   %-8s %,14d  %,10.0f/s%n", op.label(), count, count / seconds(end.elapsed()));
        }
        out.printf(Locale.ROOT, "   %-8s %,14d  %,10.0f/s%n", "all", tally.operations(),
                tally.operations() / seconds(end.elapsed()));
        out.printf(Locale.ROOT, "   checks passed %,d; refusals provoked on purpose:%n", tally.checks());
        for (Refusal refusal : Refusal.values()) {
            out.printf(Locale.ROOT, "     %,12d  %s%n", tally.refusals(refusal), refusal.description);
        }
        out.printf(Locale.ROOT, "   searches that returned fewer keys than asked of an index holding more: %,d%n",
                tally.shortResults());
        out.println();
        out.printf(Locale.ROOT, "== Searches for the vector of a present entry: found among the %d nearest, or only"
                + " among the %d nearest, or missed%n", Worker.WANTED, Worker.WIDER);
        for (Map.Entry<String, Tally.Recall> kind : tally.recall().entrySet()) {
            Tally.Recall counts = kind.getValue();
            long searches = counts.searches.sum();
            long onlyWider = counts.onlyWider.sum();
            long missed = counts.missed.sum();
            out.printf(Locale.ROOT, "   %-20s %,12d searched, %,12d found, %,9d only wider, %,9d missed (%.4f%%)%n",
                    kind.getKey(), searches, searches - onlyWider - missed, onlyWider, missed,
                    searches == 0 ? 0.0 : 100.0 * missed / searches);
        }

        out.println();
        out.println("== Memory (MiB)");
        Sample warm = warmupSample();
        out.printf(Locale.ROOT, "   %-28s VmRSS %8.1f, anonymous %8.1f%n", "before the indexes:", mib(before.total()),
                mib(before.anonymous()));
        if (warm != null) {
            out.printf(Locale.ROOT, "   %-28s VmRSS %8.1f, anonymous %8.1f, index memoryUsage %8.1f%n",
                    "end of warm-up (" + clock(warm.elapsed()) + "):", mib(warm.resident().total()),
                    mib(warm.resident().anonymous()), warm.indexMemory() / MIB);
        }
        out.printf(Locale.ROOT, "   %-28s VmRSS %8.1f, anonymous %8.1f, index memoryUsage %8.1f%n",
                "end (" + clock(end.elapsed()) + "):", mib(end.resident().total()), mib(end.resident().anonymous()),
                end.indexMemory() / MIB);
        out.printf(Locale.ROOT, "   %-28s VmRSS %8.1f, anonymous %8.1f; peak VmHWM %.1f%n",
                "after closing the indexes:", mib(closed.total()), mib(closed.anonymous()), mib(closed.peak()));
        if (warm != null) {
            double total = mib(end.resident().total() - warm.resident().total());
            double anonymous = mib(end.resident().anonymous() - warm.resident().anonymous());
            double index = (end.indexMemory() - warm.indexMemory()) / MIB;
            out.printf(Locale.ROOT, "   %-28s VmRSS %+8.1f, anonymous %+8.1f, index memoryUsage %+8.1f;"
                    + " anonymous beyond the index's %+.1f%n", "growth after warm-up:", total, anonymous, index,
                    anonymous - index);
            String trend = trend(warm.elapsed());
            if (trend != null) {
                out.println("   " + trend);
            }
        }

        out.println();
        if (tally.errors() == 0) {
            out.println("== No errors");
        } else {
            out.printf(Locale.ROOT, "== %,d ERRORS (the first %d are printed above with their stack traces)%n",
                    tally.errors(), Math.min(TRACES_PRINTED, tally.errors()));
        }
    }

    /**
     * An entry just added is linked from its nearest neighbours, so a search for its vector misses it only rarely
     * (in a 30-minute run, about 1 in 100,000 on the l2sq index, fewer on the cos one); a rate far above that means
     * additions that do not link their entries, an error. Entries added earlier are not held to this: an entry whose
     * neighbours' slots were reused may have lost every link leading to it.
     */
    private void checkFreshMisses() {
        for (Lane lane : lanes) {
            Tally.Recall counts = tally.recall().get(lane.name + Worker.JUST_ADDED);
            if (counts != null) {
                long searches = counts.searches.sum();
                long missed = counts.missed.sum();
                tally.check(missed <= searches * FRESH_MISS_LIMIT, String.format(Locale.ROOT,
                        "%s: %d of %d entries just added were not among the %d nearest to their own vector (more than"
                                + " %.2f%%)", lane.name, missed, searches, Worker.WIDER, 100 * FRESH_MISS_LIMIT));
            }
        }
    }

    private Sample warmupSample() {
        synchronized (samples) {
            return samples.stream().filter(s -> s.label().equals("warm-up end")).findFirst().orElse(null);
        }
    }

    /**
     * The least-squares slope of the anonymous resident set over the samples from the end of the warm-up on, in MiB
     * per hour, beside that of the indexes' memory usage: a leak is a steady climb the index does not share.
     */
    private String trend(long from) {
        List<Sample> after = new ArrayList<>();
        synchronized (samples) {
            for (Sample sample : samples) {
                if (sample.elapsed() >= from) {
                    after.add(sample);
                }
            }
        }
        if (after.size() < 3) {
            return null;
        }
        double[] hours = new double[after.size()];
        double[] anonymous = new double[after.size()];
        double[] index = new double[after.size()];
        for (int i = 0; i < after.size(); i++) {
            hours[i] = after.get(i).elapsed() / 3.6e12;
            anonymous[i] = mib(after.get(i).resident().anonymous());
            index[i] = after.get(i).indexMemory() / MIB;
        }
        return String.format(Locale.ROOT, "trend after warm-up (least squares over %d samples): anonymous %+.1f MiB"
                + " per hour, index memoryUsage %+.1f MiB per hour", after.size(), slope(hours, anonymous),
                slope(hours, index));
    }

    private static double slope(double[] x, double[] y) {
        double meanX = 0;
        double meanY = 0;
        for (int i = 0; i < x.length; i++) {
            meanX += x[i] / x.length;
            meanY += y[i] / y.length;
        }
        double covariance = 0;
        double variance = 0;
        for (int i = 0; i < x.length; i++) {
            covariance += (x[i] - meanX) * (y[i] - meanY);
            variance += (x[i] - meanX) * (x[i] - meanX);
        }
        return variance == 0 ? 0 : covariance / variance;
    }

    private static double mib(long kibibytes) {
        return kibibytes / 1024.0;
    }

    private static double seconds(long nanos) {
        return nanos / 1e9;
    }

    /** A duration as h:mm:ss or m:ss. */
    static String clock(long nanos) {
        long seconds = Math.round(nanos / 1e9);
        return seconds >= 3600
                ? String.format(Locale.ROOT, "%d:%02d:%02d", seconds / 3600, seconds / 60 % 60, seconds % 60)
                : String.format(Locale.ROOT, "%d:%02d", seconds / 60, seconds % 60);
    }

    /** The command line; durations in nanoseconds. */
    private static final class Options {
        long duration = TimeUnit.MINUTES.toNanos(30);
        long warmup = -1;
        long sampleEvery = TimeUnit.MINUTES.toNanos(1);
        int threads = 8;
        int identities = 2500;
        Path folder = Path.of(System.getProperty("java.io.tmpdir"));

        static Options parse(String[] args) {
            Options options = new Options();
            for (int i = 0; i < args.length; i += 2) {
                if (i + 1 >= args.length) {
                    throw new IllegalArgumentException("option " + args[i] + " needs a value");
                }
                String value = args[i + 1];
                switch (args[i]) {
                    case "--duration", "--minutes" -> options.duration = duration(value);
                    case "--warmup" -> options.warmup = duration(value);
                    case "--sample" -> options.sampleEvery = duration(value);
                    case "--threads" -> options.threads = positive(args[i], value);
                    case "--identities" -> options.identities = positive(args[i], value);
                    case "--folder" -> options.folder = Path.of(value);
                    default -> throw new IllegalArgumentException("unknown option " + args[i]);
                }
            }
            if (options.duration <= 0 || options.sampleEvery <= 0) {
                throw new IllegalArgumentException("the duration and the sampling period must be positive");
            }
            if (options.warmup < 0) {
                options.warmup = Math.min(TimeUnit.MINUTES.toNanos(5), options.duration / 5);
            }
            if (options.warmup >= options.duration) {
                throw new IllegalArgumentException("the warm-up (" + clock(options.warmup)
                        + ") must end before the run (" + clock(options.duration) + ")");
            }
            return options;
        }

        /** "90s", "30m", "1.5h", or a bare number of minutes. */
        static long duration(String text) {
            String number = text;
            double unit = 60e9;
            if (text.endsWith("s") || text.endsWith("m") || text.endsWith("h")) {
                number = text.substring(0, text.length() - 1);
                unit = switch (text.charAt(text.length() - 1)) {
                    case 's' -> 1e9;
                    case 'h' -> 3600e9;
                    default -> 60e9;
                };
            }
            try {
                return Math.round(Double.parseDouble(number) * unit);
            } catch (NumberFormatException e) {
                throw new IllegalArgumentException("not a duration: '" + text + "' (expected e.g. 90s, 30m, 2h or 30)");
            }
        }

        static int positive(String option, String value) {
            try {
                int number = Integer.parseInt(value);
                if (number > 0) {
                    return number;
                }
            } catch (NumberFormatException e) {
                // Reported below with the option's name.
            }
            throw new IllegalArgumentException(option + " needs a positive whole number, not '" + value + "'");
        }
    }
}
