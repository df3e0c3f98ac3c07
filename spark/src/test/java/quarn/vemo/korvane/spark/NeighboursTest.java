package quarn.vemo.korvane.spark;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.util.ArrayList;
import java.util.Collections;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Random;
import org.junit.jupiter.api.Test;

/** The merge of shard results: the global nearest, each key once, in one order whatever the order of the shards. */
class NeighboursTest {
    private static String listed(Neighbours neighbours) {
        StringBuilder text = new StringBuilder();
        for (int i = 0; i < neighbours.size(); i++) {
            text.append(neighbours.key(i)).append('@').append(neighbours.distance(i)).append(' ');
        }
        return text.toString().trim();
    }

    private static Neighbours offered(int capacity, Object... keyDistancePairs) {
        Neighbours neighbours = new Neighbours("q", capacity);
        for (int i = 0; i < keyDistancePairs.length; i += 2) {
            neighbours.offer(((Number) keyDistancePairs[i]).longValue(), ((Number) keyDistancePairs[i + 1]).floatValue());
        }
        return neighbours;
    }

    @Test
    void keepsTheNearestOncePerKeyTiesByKey() {
        // Ties order by key, unsigned: -1 (the largest key) comes last.
        assertEquals("2@1.0 3@1.0 9@1.0 -5@1.0", listed(offered(4, -5, 1, 3, 1, 2, 1, 9, 1)));
        // A key offered again keeps its smaller distance, and takes one place.
        assertEquals("4@0.5 7@2.0", listed(offered(3, 4, 3, 7, 2, 4, 0.5, 4, 9)));
        // A full list drops the farthest; a farther entry is refused.
        assertEquals("1@1.0 2@2.0", listed(offered(2, 3, 3, 2, 2, 1, 1, 5, 5)));
        assertEquals("", listed(offered(0, 1, 1)));
        // A key already held moving nearer in a full list does not push out another.
        assertEquals("8@0.1 1@1.0 2@2.0", listed(offered(3, 1, 1, 2, 2, 8, 3, 8, 0.1)));
    }

    @Test
    void mergingShardListsInAnyOrderGivesTheGlobalNearest() {
        Random random = new Random(7);
        for (int trial = 0; trial < 300; trial++) {
            int k = 1 + random.nextInt(12);
            int shards = 1 + random.nextInt(6);
            Map<Long, Float> truth = new HashMap<>();
            List<Neighbours> lists = new ArrayList<>();
            for (int s = 0; s < shards; s++) {
                Neighbours list = new Neighbours("q", k);
                for (int e = random.nextInt(3 * k); e > 0; e--) {
                    long key = random.nextInt(40);
                    float distance = random.nextInt(20) / 4f;
                    list.offer(key, distance);
                    truth.merge(key, distance, Math::min);
                }
                lists.add(list);
            }
            List<Map.Entry<Long, Float>> expected = new ArrayList<>(truth.entrySet());
            expected.sort(Map.Entry.<Long, Float>comparingByValue().thenComparing(Map.Entry.comparingByKey()));
            StringBuilder text = new StringBuilder();
            expected.stream().limit(k).forEach(e -> text.append(e.getKey()).append('@').append(e.getValue()).append(' '));

            Collections.shuffle(lists, random);
            Neighbours merged = new Neighbours("q", k);
            lists.forEach(merged::merge);
            assertEquals(text.toString().trim(), listed(merged), "trial " + trial);
        }
    }
}
