package quarn.vemo.korvane.store;

import java.io.FileOutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.Random;

/**
 * The process {@link CrashTest} kills: two threads change a store (upserts, additions of new ids, removals) as fast
 * as they can, each on ids of its own, with checkpoints every 20 ms, and log each change to a file before it starts
 * ("try") and once the store acknowledged it ("ack"): {@code try|ack put ID VERSION}, {@code try|ack add ID,ID,ID
 * VERSION}, {@code try|ack del ID}.
 */
public final class CrashChild {
    static final int DIMENSIONS = 16;
    static final int IDS_PER_THREAD = 60;

    private CrashChild() {}

    /** The embedding of an id at a version, the same in both processes. */
    static float[] embedding(String id, long version) {
        return DocumentStoreTest.randomVector(new Random(id.hashCode() * 1_000_003L + version), DIMENSIONS);
    }

    static Entry entry(String id, long version) {
        return new Entry(id, embedding(id, version), "text of " + id, Map.of("version", version));
    }

    public static void main(String[] arguments) throws Exception {
        Path folder = Path.of(arguments[0]);
        int run = Integer.parseInt(arguments[1]);
        // The log goes to a file: what the process wrote there before it was killed stays in the page cache.
        PrintStream out = new PrintStream(new FileOutputStream(arguments[2]), false, StandardCharsets.UTF_8);
        DocumentStore store = DocumentStore.builder().directory(folder).dimensions(DIMENSIONS)
                .checkpointInterval(Duration.ofMillis(20)).open();
        out.println("open");
        out.flush();
        List<Thread> threads = new ArrayList<>();
        for (int t = 0; t < 2; t++) {
            int thread = t;
            threads.add(new Thread(() -> change(store, out, run, thread)));
        }
        threads.forEach(Thread::start);
        for (Thread thread : threads) {
            thread.join();
        }
    }

    private static void change(DocumentStore store, PrintStream out, int run, int thread) {
        Random random = new Random(run * 7919L + thread);
        long version = (long) run * 1_000_000;
        String prefix = "t" + thread + "-";
        while (true) {
            version++;
            double choice = random.nextDouble();
            String line;
            Runnable change;
            if (choice < 0.5) {
                String id = prefix + random.nextInt(IDS_PER_THREAD);
                line = "put " + id + " " + version;
                long v = version;
                change = () -> store.upsert(entry(id, v));
            } else if (choice < 0.7) {
                List<Entry> entries = new ArrayList<>();
                List<String> ids = new ArrayList<>();
                for (int i = 0; i < 3; i++) {
                    String id = prefix + "r" + run + "-" + version + "-" + i;
                    ids.add(id);
                    entries.add(entry(id, version));
                }
                line = "add " + String.join(",", ids) + " " + version;
                change = () -> store.addAll(entries);
            } else {
                String id = prefix + random.nextInt(IDS_PER_THREAD);
                line = "del " + id;
                change = () -> store.remove(id);
            }
            synchronized (out) {
                out.println("try " + line);
                out.flush();
            }
            change.run();
            synchronized (out) {
                out.println("ack " + line);
                out.flush();
            }
        }
    }
}
