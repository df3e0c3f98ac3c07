package quarn.vemo.korvane.spark;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The hosts shard groups prefer: distinct per group, spread evenly, none where no executor is known. */
class ShardPlacementTest {
    @ParameterizedTest(name = "{0} groups, {1} hosts, {2} replicas")
    @CsvSource({"64, 10, 2", "7, 3, 2", "5, 2, 3", "1, 4, 2", "12, 4, 1", "9, 1, 2", "6, 0, 2", "8, 5, 0"})
    void groupsAreSpreadOverDistinctHosts(int groups, int hostCount, int replicas) {
        List<String> hosts = new java.util.ArrayList<>();
        for (int h = 0; h < hostCount; h++) {
            hosts.add("host-" + h);
            hosts.add("host-" + h); // two executors on one host count as one host
        }
        List<List<String>> preferred = ShardedIndex.preferredHosts(groups, hosts, replicas);
        assertEquals(groups, preferred.size());
        int each = Math.min(replicas, hostCount);
        Map<String, Integer> load = new HashMap<>();
        for (List<String> chosen : preferred) {
            assertEquals(each, chosen.size(), chosen.toString());
            assertEquals(each, new HashSet<>(chosen).size(), "distinct hosts " + chosen);
            chosen.forEach(host -> load.merge(host, 1, Integer::sum));
        }
        if (each > 0) {
            int fewest = load.values().stream().min(Integer::compare).orElse(0);
            int most = load.values().stream().max(Integer::compare).orElse(0);
            assertTrue(most - fewest <= each, "loads " + load);
        }
    }
}
