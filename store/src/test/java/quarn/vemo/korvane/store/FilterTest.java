package quarn.vemo.korvane.store;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.nio.file.Path;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.Set;
import java.util.TreeSet;
import java.util.UUID;
import java.util.stream.Collectors;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** What each filter matches, through both forms a search applies it in: a key set and a predicate. */
class FilterTest {
    private static final UUID ID = UUID.fromString("123e4567-e89b-12d3-a456-426614174000");

    private static Map<String, Map<String, Object>> fixture() {
        Map<String, Map<String, Object>> entries = new HashMap<>();
        entries.put("a", Map.of("color", "red", "size", 1, "price", 1.1f, "tag", "alpha beta"));
        entries.put("b", Map.of("color", "blue", "size", 2L, "price", 2.5f, "uuid", ID));
        entries.put("c", Map.of("color", "red", "size", 3.0, "tag", "gamma"));
        entries.put("d", Map.of("size", 10));
        entries.put("e", Map.of("color", "green", "size", "big"));
        entries.put("f", Map.of());
        return entries;
    }

    private record Case(Filter filter, String expected) {}

    private static final List<Case> CASES = List.of(
            new Case(Filter.eq("color", "red"), "ac"),
            new Case(Filter.eq("size", 2), "b"),
            new Case(Filter.eq("size", 3), "c"),
            new Case(Filter.eq("price", 1.1), "a"),
            new Case(Filter.eq("price", 2.5d), "b"),
            new Case(Filter.eq("size", "1"), ""),
            new Case(Filter.eq("uuid", ID.toString()), "b"),
            new Case(Filter.eq("uuid", ID), "b"),
            new Case(Filter.eq("missing", 1), ""),
            new Case(Filter.ne("color", "red"), "bdef"),
            new Case(Filter.gt("size", 2), "cd"),
            new Case(Filter.gte("size", 2), "bcd"),
            new Case(Filter.lt("size", 3L), "ab"),
            new Case(Filter.lte("size", 3.0f), "abc"),
            new Case(Filter.between("size", 2, 3), "bc"),
            new Case(Filter.between("size", 3, 2), ""),
            new Case(Filter.gt("size", "a"), "e"),
            new Case(new Filter.Range("size", 1, true, "z", true), ""),
            new Case(Filter.in("color", List.of("red", "green")), "ace"),
            new Case(Filter.in("size", List.of(1L, 10.0)), "ad"),
            new Case(Filter.notIn("color", List.of("red", "green")), "bdf"),
            new Case(Filter.contains("tag", "eta"), "a"),
            new Case(Filter.contains("color", "re"), "ace"),
            new Case(Filter.contains("size", "1"), ""),
            new Case(Filter.and(Filter.eq("color", "red"), Filter.gt("size", 1)), "c"),
            new Case(Filter.and(Filter.ne("color", "red"), Filter.lt("size", 5)), "b"),
            new Case(Filter.or(Filter.eq("color", "blue"), Filter.lt("size", 2)), "ab"),
            new Case(Filter.or(Filter.eq("color", "blue"), Filter.not(Filter.gte("size", 2))), "abef"),
            new Case(Filter.not(Filter.eq("color", "red")), "bdef"),
            new Case(Filter.not(Filter.or(Filter.eq("color", "blue"), Filter.lt("size", 2))), "cdef"),
            new Case(Filter.not(Filter.not(Filter.eq("color", "red"))), "ac"));

    @TempDir
    Path folder;

    @Test
    void everyFilterMatchesTheSameEntriesAsKeySetAndAsPredicate() {
        Random random = new Random(7);
        for (double share : new double[] {0.0, 1.0}) {
            try (DocumentStore store = DocumentStore.builder().directory(folder.resolve("share" + share))
                    .keyFilterShare(share).open()) {
                fixture().forEach((id, metadata) -> store.add(new Entry(id, DocumentStoreTest.randomVector(random, 8),
                        null, metadata)));
                float[] query = DocumentStoreTest.randomVector(random, 8);
                for (Case filterCase : CASES) {
                    Set<String> found = store.search(query, 10, filterCase.filter).stream()
                            .map(match -> match.entry().id()).collect(Collectors.toCollection(TreeSet::new));
                    assertEquals(filterCase.expected, String.join("", found),
                            filterCase.filter + " with key sets up to " + share + " of the entries");
                }
            }
        }
    }

    @Test
    void refusesFiltersThatCannotMatchAnything() {
        List<Runnable> wrong = List.of(() -> Filter.eq(null, 1), () -> Filter.eq("", 1),
                () -> Filter.eq("x", null), () -> Filter.eq("x", List.of()), () -> Filter.eq("x", Double.NaN),
                () -> Filter.in("x", List.of()), () -> Filter.and(), () -> Filter.or(Filter.eq("x", 1), null),
                () -> new Filter.Range("x", null, true, null, true));
        for (Runnable filter : wrong) {
            assertThrows(IllegalArgumentException.class, filter::run);
        }
    }
}
