package quarn.vemo.korvane.store;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.Random;
import java.util.Set;
import java.util.concurrent.TimeUnit;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * Kills a process changing a store (SIGKILL, at random moments, also amid checkpoints) and checks that the store
 * reopened holds every change the process had acknowledged, in the database and in the index: an id whose last
 * acknowledged change was an upsert holds that version, one last removed is absent. A change that started but was
 * not acknowledged may have happened or not.
 */
class CrashTest {
    private static final long ABSENT = -1;

    @TempDir
    Path folder;

    /** The states each id may be in: versions, or {@link #ABSENT}. */
    private final Map<String, Set<Long>> possible = new HashMap<>();

    @Test
    void everyAcknowledgedChangeSurvivesAKill() throws Exception {
        // -Dcrash.seed=N picks other moments to kill at, for runs that look for rarer interleavings.
        Random random = new Random(Long.getLong("crash.seed", 13));
        int acknowledged = 0;
        for (int run = 1; run <= 4; run++) {
            acknowledged += runAndKill(run, 300 + random.nextInt(900));
            // Every second run opens a store the previous one left killed: recovery after recovery.
            if (run % 2 == 0) {
                verify();
            }
        }
        assertTrue(acknowledged > 100, "the children acknowledged only " + acknowledged + " changes");
    }

    private int runAndKill(int run, long millis) throws Exception {
        String javaCommand = Path.of(System.getProperty("java.home"), "bin", "java").toString();
        Path log = folder.resolve("run" + run + ".log");
        Files.writeString(log, "");
        Process child = new ProcessBuilder(javaCommand, "-cp", System.getProperty("java.class.path"),
                CrashChild.class.getName(), folder.toString(), Integer.toString(run), log.toString())
                .redirectErrorStream(true).redirectOutput(folder.resolve("run" + run + ".out").toFile()).start();
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
        while (!Files.readString(log).contains("\n") && child.isAlive() && System.nanoTime() < deadline) {
            Thread.sleep(10);
        }
        Thread.sleep(millis);
        child.destroyForcibly();
        child.waitFor();
        // A line the kill cut short has no end of line; it is left out.
        String written = Files.readString(log);
        List<String> lines = List.of(written.substring(0, written.lastIndexOf('\n') + 1).split("\n"));
        assertEquals("open", lines.isEmpty() ? "nothing" : lines.get(0), "the child did not open the store");
        int acks = 0;
        for (String line : lines.subList(1, lines.size())) {
            String[] words = line.split(" ");
            if (words.length < 3) {
                continue;
            }
            boolean ack = words[0].equals("ack");
            acks += ack ? 1 : 0;
            long version = words[1].equals("del") ? ABSENT : Long.parseLong(words[3]);
            for (String id : words[2].split(",")) {
                Set<Long> states = possible.computeIfAbsent(id, absent -> new HashSet<>(Set.of(ABSENT)));
                if (ack) {
                    states.clear();
                }
                states.add(version);
            }
        }
        return acks;
    }

    /** Opens the store and checks each id's state, then keeps it as the one certain state. */
    private void verify() {
        try (DocumentStore store = DocumentStore.builder().directory(folder).open()) {
            long present = 0;
            for (Map.Entry<String, Set<Long>> id : possible.entrySet()) {
                Optional<Entry> stored = store.get(id.getKey());
                long state = stored.map(entry -> ((Number) entry.metadata().get("version")).longValue())
                        .orElse(ABSENT);
                if (!id.getValue().contains(state)) {
                    fail(id.getKey() + " is in state " + state + ", expected one of " + id.getValue());
                }
                id.getValue().clear();
                id.getValue().add(state);
                if (state != ABSENT) {
                    present++;
                    float[] vector = CrashChild.embedding(id.getKey(), state);
                    assertArrayEquals(vector, stored.get().embedding());
                    assertEquals(id.getKey(), store.search(vector, 1).get(0).entry().id(),
                            "the index finds " + id.getKey() + " by its embedding");
                }
            }
            assertEquals(present, store.size());
        }
    }
}
