package quarn.vemo.korvane.bench.text;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** Making the text set: the split, the files and their ids, and picking up after a stopped run. */
class TextEmbeddingsTest {
    @TempDir
    Path folder;

    /**
     * A stand-in for the model: a unit vector drawn from each text's hash, so that a text always gets the same
     * vector. Fails once it has embedded {@code failAfter} texts, as a run stopped half way.
     */
    private static final class FakeModel implements TextEmbeddings.Embedder {
        final int failAfter;
        int embedded;

        FakeModel(int failAfter) {
            this.failAfter = failAfter;
        }

        static float[] vector(String text) {
            Random random = new Random(text.hashCode());
            float[] v = new float[6];
            double squared = 0;
            for (int d = 0; d < v.length; d++) {
                v[d] = (float) random.nextGaussian();
                squared += v[d] * v[d];
            }
            for (int d = 0; d < v.length; d++) {
                v[d] /= (float) Math.sqrt(squared);
            }
            return v;
        }

        @Override
        public float[][] embed(List<String> texts) {
            if (embedded + texts.size() > failAfter) {
                throw new IllegalStateException("stopped");
            }
            embedded += texts.size();
            return texts.stream().map(FakeModel::vector).toArray(float[][]::new);
        }

        @Override
        public int dimensions() {
            return 6;
        }

        @Override
        public String describe() {
            return "fake";
        }
    }

    private static List<DebianDescriptions.Entry> entries(int n, String salt) {
        List<DebianDescriptions.Entry> entries = new ArrayList<>();
        for (int i = 0; i < n; i++) {
            String pkg = String.format("pkg%03d", i);
            entries.add(new DebianDescriptions.Entry(pkg, "md5-" + i, "tool number\t" + i,
                    "tool number " + i + salt + "\nlong text"));
        }
        return entries;
    }

    private TextEmbeddings.Settings settings(Path out) {
        return new TextEmbeddings.Settings(out, 7, 42, 4, 2, 2, 8);
    }

    private String make(Path out, List<DebianDescriptions.Entry> entries, FakeModel model)
            throws IOException, InterruptedException {
        Path source = folder.resolve("x_i18n_Translation-en");
        Files.writeString(source, "list");
        ByteArrayOutputStream log = new ByteArrayOutputStream();
        TextEmbeddings.make(settings(out), List.of(source), entries, model, new PrintStream(log, true,
                StandardCharsets.UTF_8));
        return log.toString(StandardCharsets.UTF_8);
    }

    @Test
    void writesTheSplitWithIdsThatNameTheEntriesAndTheirExactNeighbours() throws Exception {
        List<DebianDescriptions.Entry> entries = entries(50, "");
        Path out = folder.resolve("set");
        make(out, entries, new FakeModel(Integer.MAX_VALUE));

        float[][] base = Vecs.readFvecs(out.resolve("base.fvecs"), 0);
        float[][] queries = Vecs.readFvecs(out.resolve("queries.fvecs"), 0);
        int[][] truth = Vecs.readIvecs(out.resolve("truth4.ivecs"), 0);
        assertEquals(43, base.length);
        assertEquals(7, queries.length);
        assertEquals(7, truth.length);
        // texts.tsv names the entry behind every id: base rows first, then the queries, each in package order.
        List<String> lines = Files.readAllLines(out.resolve("texts.tsv"));
        assertEquals("id\tpackage\tdescription", lines.get(0));
        assertEquals(51, lines.size());
        int[] queryRows = TextEmbeddings.queryRows(50, 7, 42);
        for (int id = 0; id < 50; id++) {
            String[] fields = lines.get(id + 1).split("\t");
            assertEquals(String.valueOf(id), fields[0]);
            int entry = Integer.parseInt(fields[1].substring(3));
            assertEquals("tool number " + entry, fields[2]); // the tab of the short description became a space
            float[] stored = id < 43 ? base[id] : queries[id - 43];
            assertArrayEquals(FakeModel.vector(entries.get(entry).text()), stored, "id " + id);
            assertEquals(id >= 43, Arrays.binarySearch(queryRows, entry) >= 0, "id " + id);
        }
        assertArrayEquals(ExactTruth.topK(base, queries, 4, 1, done -> { }),
                Arrays.stream(truth).flatMapToInt(Arrays::stream).toArray());

        String manifest = Files.readString(out.resolve("manifest.txt"));
        assertTrue(manifest.contains("source: x_i18n_Translation-en 4\n"), manifest);
        assertTrue(manifest.contains("texts-sha256: " + DebianDescriptions.hash(entries) + "\n"), manifest);
        assertTrue(manifest.contains("file: base.fvecs " + Files.size(out.resolve("base.fvecs")) + "\n"), manifest);
        assertFalse(Files.exists(out.resolve("partial")));

        assertThrows(IllegalArgumentException.class, () -> make(folder.resolve("small"), entries(10, ""),
                new FakeModel(Integer.MAX_VALUE)), "7 queries leave fewer than k = 4 base rows");
    }

    @Test
    void aStoppedRunIsPickedUpWhereItStoppedWhenTheTextsAreTheSame() throws Exception {
        List<DebianDescriptions.Entry> entries = entries(50, "");
        Path straight = folder.resolve("straight");
        make(straight, entries, new FakeModel(Integer.MAX_VALUE));

        Path resumed = folder.resolve("resumed");
        // Stopped within the fourth chunk of 8: three chunks are on disk, nothing else of the set.
        assertThrows(IllegalStateException.class, () -> make(resumed, entries, new FakeModel(30)));
        assertFalse(Files.exists(resumed.resolve("manifest.txt")));
        FakeModel second = new FakeModel(Integer.MAX_VALUE);
        String log = make(resumed, entries, second);
        assertEquals(26, second.embedded, log);
        assertTrue(log.contains("24 of 50 taken from the partial work"), log);
        for (String name : List.of("base.fvecs", "queries.fvecs", "truth4.ivecs", "texts.tsv")) {
            assertArrayEquals(Files.readAllBytes(straight.resolve(name)), Files.readAllBytes(resumed.resolve(name)),
                    name);
        }
        assertTrue(Files.readString(resumed.resolve("manifest.txt")).contains("(24 taken from an earlier run)"));

        // Partial work of other texts is dropped, not mixed in.
        Path changed = folder.resolve("changed");
        assertThrows(IllegalStateException.class, () -> make(changed, entries, new FakeModel(30)));
        FakeModel third = new FakeModel(Integer.MAX_VALUE);
        make(changed, entries(50, " (new)"), third);
        assertEquals(50, third.embedded);
    }

    @Test
    void queriesAreAFixedDrawOfTheSeed() {
        int[] rows = TextEmbeddings.queryRows(1000, 100, 42);
        assertArrayEquals(rows, TextEmbeddings.queryRows(1000, 100, 42));
        assertEquals(100, Arrays.stream(rows).distinct().count());
        assertTrue(rows[0] >= 0 && rows[99] < 1000);
        assertNotEquals(Arrays.toString(rows), Arrays.toString(TextEmbeddings.queryRows(1000, 100, 43)));
        // The documented draw (java.util.Random's generator, as its Javadoc specifies it, replayed apart from Java):
        // a change here would change every set made from now on.
        assertArrayEquals(new int[] {130, 274, 502, 552, 661}, TextEmbeddings.queryRows(1000, 5, 42));
    }
}
