package quarn.vemo.korvane.store;

import java.math.BigDecimal;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.NavigableMap;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ConcurrentSkipListMap;
import java.util.concurrent.atomic.AtomicLong;

/**
 * The metadata of every entry held in memory: per key a row of comparable values (for the predicate a graph walk
 * calls on each entry it reaches), and per field the keys of each value in value order (the inverted lists that
 * estimate a filter's size and list the keys of a selective one).
 *
 * <p>Thread-safety: one writer (the store's writer thread, or the opening thread before the store is handed out)
 * changes it while any number of searches read it; every structure is concurrent, and a search may see an entry's
 * row and lists from just before or just after a change of that entry.
 */
final class MetadataIndex {
    private static final Object[] NO_FIELDS = new Object[0];

    /** Comparable values of each present entry, by key. */
    private final ConcurrentHashMap<Long, Object[]> rows = new ConcurrentHashMap<>();
    /** Per field name: per comparable value (in {@link Values#ORDER}) the keys holding it. */
    private final ConcurrentHashMap<String, ConcurrentSkipListMap<Object, Set<Long>>> postings =
            new ConcurrentHashMap<>();
    /** The number of present entries. */
    private final AtomicLong count = new AtomicLong();

    long size() {
        return count.get();
    }

    /** Stores or replaces the metadata of an entry. Writer only. */
    void put(long key, Map<String, Object> metadata) {
        Object[] row = metadata.isEmpty() ? NO_FIELDS : Values.row(metadata);
        Object[] previous = rows.put(key, row);
        if (previous == null) {
            count.incrementAndGet();
        } else {
            unlist(key, previous);
        }
        for (int i = 0; i < row.length; i += 2) {
            postings.computeIfAbsent((String) row[i], field -> new ConcurrentSkipListMap<>(Values.ORDER))
                    .computeIfAbsent(row[i + 1], value -> ConcurrentHashMap.newKeySet()).add(key);
        }
    }

    /** Forgets an entry; false if it was absent. Writer only. */
    boolean remove(long key) {
        Object[] previous = rows.remove(key);
        if (previous == null) {
            return false;
        }
        count.decrementAndGet();
        unlist(key, previous);
        return true;
    }

    private void unlist(long key, Object[] row) {
        for (int i = 0; i < row.length; i += 2) {
            ConcurrentSkipListMap<Object, Set<Long>> values = postings.get((String) row[i]);
            Set<Long> keys = values.get(row[i + 1]);
            keys.remove(key);
            if (keys.isEmpty()) {
                values.remove(row[i + 1]);
            }
        }
    }

    /** Every present key. */
    long[] allKeys() {
        return rows.keySet().stream().mapToLong(Long::longValue).toArray();
    }

    /** A filter in the form searches evaluate: values made comparable once. */
    Condition compile(Filter filter) {
        if (filter instanceof Filter.Equal equal) {
            return new Values1(equal.field(), List.of(Values.comparable(equal.value())), false);
        }
        if (filter instanceof Filter.NotEqual notEqual) {
            return new Negation(new Values1(notEqual.field(), List.of(Values.comparable(notEqual.value())), false));
        }
        if (filter instanceof Filter.In in) {
            return new Values1(in.field(), comparables(in.values()), false);
        }
        if (filter instanceof Filter.NotIn notIn) {
            return new Negation(new Values1(notIn.field(), comparables(notIn.values()), false));
        }
        if (filter instanceof Filter.Range range) {
            return new Span(range.field(), range.lower() == null ? null : Values.comparable(range.lower()),
                    range.lowerInclusive(), range.upper() == null ? null : Values.comparable(range.upper()),
                    range.upperInclusive());
        }
        if (filter instanceof Filter.Contains contains) {
            return new Values1(contains.field(), List.of(contains.text()), true);
        }
        if (filter instanceof Filter.And and) {
            return new Junction(compileAll(and.operands()), true);
        }
        if (filter instanceof Filter.Or or) {
            return new Junction(compileAll(or.operands()), false);
        }
        return new Negation(compile(((Filter.Not) filter).operand()));
    }

    private List<Condition> compileAll(List<Filter> filters) {
        List<Condition> conditions = new ArrayList<>(filters.size());
        for (Filter filter : filters) {
            conditions.add(compile(filter));
        }
        return conditions;
    }

    private static List<Object> comparables(List<Object> values) {
        List<Object> comparable = new ArrayList<>(values.size());
        for (Object value : values) {
            comparable.add(Values.comparable(value));
        }
        return comparable;
    }

    /** Whether the entry under a key is present and its metadata matches. */
    boolean test(Condition condition, long key) {
        Object[] row = rows.get(key);
        return row != null && condition.test(row);
    }

    /**
     * The keys of the present entries that match, ascending, listed from the inverted lists where the filter allows
     * and found by testing every entry where it does not (negations).
     */
    long[] keys(Condition condition) {
        KeyList listed = condition.list(this);
        if (listed != null) {
            return java.util.Arrays.stream(listed.toArray()).filter(key -> test(condition, key)).sorted().distinct()
                    .toArray();
        }
        KeyList scanned = new KeyList();
        rows.forEach((key, row) -> {
            if (condition.test(row)) {
                scanned.add(key);
            }
        });
        long[] keys = scanned.toArray();
        java.util.Arrays.sort(keys);
        return keys;
    }

    /** A filter compiled against comparable values; its estimate is the size it expects, not a bound. */
    abstract static class Condition {
        abstract boolean test(Object[] row);

        abstract long estimate(MetadataIndex index);

        /** The matching keys from the inverted lists (duplicates allowed), or null if they cannot list them. */
        abstract KeyList list(MetadataIndex index);
    }

    /** A field equal to one of some values, or (contains) a string holding one of them. */
    private static final class Values1 extends Condition {
        private final String field;
        private final List<Object> values;
        private final boolean contains;

        Values1(String field, List<Object> values, boolean contains) {
            this.field = field;
            this.values = values;
            this.contains = contains;
        }

        @Override
        boolean test(Object[] row) {
            Object actual = Values.field(row, field);
            if (actual == null) {
                return false;
            }
            for (Object value : values) {
                if (contains ? actual instanceof String text && text.contains((String) value)
                        : Values.ORDER.compare(actual, value) == 0 && sameKind(actual, value)) {
                    return true;
                }
            }
            return false;
        }

        @Override
        long estimate(MetadataIndex index) {
            long total = 0;
            for (Set<Long> keys : matchingLists(index)) {
                total += keys.size();
            }
            return total;
        }

        @Override
        KeyList list(MetadataIndex index) {
            KeyList keys = new KeyList();
            for (Set<Long> list : matchingLists(index)) {
                keys.addAll(list);
            }
            return keys;
        }

        private List<Set<Long>> matchingLists(MetadataIndex index) {
            NavigableMap<Object, Set<Long>> byValue = index.postings.get(field);
            List<Set<Long>> lists = new ArrayList<>();
            if (byValue == null) {
                return lists;
            }
            if (contains) {
                // Every distinct string of the field is tested once; the keys of the matching ones are listed.
                for (Map.Entry<Object, Set<Long>> value : byValue.tailMap("", true).entrySet()) {
                    if (((String) value.getKey()).contains((String) values.get(0))) {
                        lists.add(value.getValue());
                    }
                }
                return lists;
            }
            for (Object value : values) {
                Set<Long> keys = byValue.get(value);
                if (keys != null) {
                    lists.add(keys);
                }
            }
            return lists;
        }
    }

    private static boolean sameKind(Object a, Object b) {
        return (a instanceof BigDecimal) == (b instanceof BigDecimal);
    }

    /** A field within bounds of one kind. */
    private static final class Span extends Condition {
        private final String field;
        private final Object lower;
        private final boolean lowerInclusive;
        private final Object upper;
        private final boolean upperInclusive;
        /** Bounds of two kinds match nothing. */
        private final boolean empty;

        Span(String field, Object lower, boolean lowerInclusive, Object upper, boolean upperInclusive) {
            this.field = field;
            this.lower = lower;
            this.lowerInclusive = lowerInclusive;
            this.upper = upper;
            this.upperInclusive = upperInclusive;
            this.empty = lower != null && upper != null && !sameKind(lower, upper);
        }

        private Object bound() {
            return lower != null ? lower : upper;
        }

        @Override
        boolean test(Object[] row) {
            Object actual = Values.field(row, field);
            if (actual == null || empty || !sameKind(actual, bound())) {
                return false;
            }
            if (lower != null) {
                int order = Values.ORDER.compare(actual, lower);
                if (order < 0 || order == 0 && !lowerInclusive) {
                    return false;
                }
            }
            if (upper != null) {
                int order = Values.ORDER.compare(actual, upper);
                return order < 0 || order == 0 && upperInclusive;
            }
            return true;
        }

        /** The values of the field within the bounds, of the bounds' kind. */
        private NavigableMap<Object, Set<Long>> within(MetadataIndex index) {
            ConcurrentSkipListMap<Object, Set<Long>> byValue = index.postings.get(field);
            if (byValue == null || empty) {
                return new ConcurrentSkipListMap<>(Values.ORDER);
            }
            // Numbers order before strings: the kind's own end closes an open bound.
            boolean numbers = bound() instanceof BigDecimal;
            NavigableMap<Object, Set<Long>> kind = numbers ? byValue.headMap("", false) : byValue.tailMap("", true);
            if (lower != null && upper != null) {
                if (Values.ORDER.compare(lower, upper) > 0) {
                    return new ConcurrentSkipListMap<>(Values.ORDER);
                }
                return kind.subMap(lower, lowerInclusive, upper, upperInclusive);
            }
            return lower != null ? kind.tailMap(lower, lowerInclusive) : kind.headMap(upper, upperInclusive);
        }

        @Override
        long estimate(MetadataIndex index) {
            long total = 0;
            for (Set<Long> keys : within(index).values()) {
                total += keys.size();
            }
            return total;
        }

        @Override
        KeyList list(MetadataIndex index) {
            KeyList keys = new KeyList();
            for (Set<Long> list : within(index).values()) {
                keys.addAll(list);
            }
            return keys;
        }
    }

    /** All operands (and) or any of them (or). */
    private static final class Junction extends Condition {
        private final List<Condition> operands;
        private final boolean all;

        Junction(List<Condition> operands, boolean all) {
            this.operands = operands;
            this.all = all;
        }

        @Override
        boolean test(Object[] row) {
            for (Condition operand : operands) {
                if (operand.test(row) != all) {
                    return !all;
                }
            }
            return all;
        }

        @Override
        long estimate(MetadataIndex index) {
            long total = all ? Long.MAX_VALUE : 0;
            for (Condition operand : operands) {
                long size = operand.estimate(index);
                total = all ? Math.min(total, size) : total + size;
            }
            return Math.min(total, index.size());
        }

        @Override
        KeyList list(MetadataIndex index) {
            if (!all) {
                KeyList union = new KeyList();
                for (Condition operand : operands) {
                    KeyList keys = operand.list(index);
                    if (keys == null) {
                        return null;
                    }
                    union.addAll(keys);
                }
                return union;
            }
            // The smallest operand that lists its keys, each key then tested against the whole conjunction.
            Condition smallest = null;
            long least = Long.MAX_VALUE;
            for (Condition operand : operands) {
                long size = operand.estimate(index);
                if (size < least && !(operand instanceof Negation)) {
                    smallest = operand;
                    least = size;
                }
            }
            KeyList candidates = smallest == null ? null : smallest.list(index);
            if (candidates == null) {
                return null;
            }
            KeyList matching = new KeyList();
            for (int i = 0; i < candidates.size; i++) {
                if (index.test(this, candidates.keys[i])) {
                    matching.add(candidates.keys[i]);
                }
            }
            return matching;
        }
    }

    /** Every present entry the operand does not match. */
    private static final class Negation extends Condition {
        private final Condition operand;

        Negation(Condition operand) {
            this.operand = operand;
        }

        @Override
        boolean test(Object[] row) {
            return !operand.test(row);
        }

        @Override
        long estimate(MetadataIndex index) {
            return Math.max(0, index.size() - operand.estimate(index));
        }

        @Override
        KeyList list(MetadataIndex index) {
            return null;
        }
    }

    /** A growable list of keys. */
    static final class KeyList {
        long[] keys = new long[16];
        int size;

        void add(long key) {
            if (size == keys.length) {
                keys = java.util.Arrays.copyOf(keys, size * 2);
            }
            keys[size++] = key;
        }

        void addAll(Set<Long> more) {
            for (Long key : more) {
                add(key);
            }
        }

        void addAll(KeyList more) {
            for (int i = 0; i < more.size; i++) {
                add(more.keys[i]);
            }
        }

        long[] toArray() {
            return java.util.Arrays.copyOf(keys, size);
        }
    }
}
