package quarn.vemo.korvane.store;

import java.util.Arrays;
import java.util.Collection;
import java.util.List;
import java.util.Objects;

/**
 * A condition on the metadata of entries, applied inside the graph walk of a search (see
 * {@link DocumentStore#search(float[], int, Filter)}) or to choose entries to remove. Immutable and thread-safe;
 * build one with the static methods and combine them with {@link #and(Filter...)}, {@link #or(Filter...)} and
 * {@link #not(Filter)}.
 *
 * <p><b>Values.</b> Metadata values are strings, numbers ({@link Integer}, {@link Long}, {@link Float},
 * {@link Double}) and {@link java.util.UUID}s (compared as their text). Numbers compare by value whatever their
 * type: {@code 1}, {@code 1L} and {@code 1.0} are equal, and a {@code float} compares as its decimal text
 * ({@code 1.1f} equals {@code 1.1}). A number never equals a string, and a range over numbers never matches a string
 * value nor the reverse.
 *
 * <p><b>Absent fields.</b> {@link #eq}, the ranges, {@link #in} and {@link #contains} match only entries that have
 * the field; {@link #ne} and {@link #notIn} also match entries without it, as {@link #not(Filter)} matches every
 * entry its operand does not.
 */
public sealed interface Filter {
    /** The field equals the value. */
    record Equal(String field, Object value) implements Filter {
        public Equal {
            requireField(field);
            Values.requireValue(value);
        }
    }

    /** The field is absent or differs from the value. */
    record NotEqual(String field, Object value) implements Filter {
        public NotEqual {
            requireField(field);
            Values.requireValue(value);
        }
    }

    /**
     * The field lies in a range; a null bound is open. Bounds of different kinds (a number and a string) match
     * nothing.
     */
    record Range(String field, Object lower, boolean lowerInclusive, Object upper, boolean upperInclusive)
            implements Filter {
        public Range {
            requireField(field);
            if (lower == null && upper == null) {
                throw new IllegalArgumentException("a range on '" + field + "' needs at least one bound");
            }
            if (lower != null) {
                Values.requireValue(lower);
            }
            if (upper != null) {
                Values.requireValue(upper);
            }
        }
    }

    /** The field equals one of the values. */
    record In(String field, List<Object> values) implements Filter {
        public In {
            requireField(field);
            values = Values.requireValues(field, values);
        }
    }

    /** The field is absent or equals none of the values. */
    record NotIn(String field, List<Object> values) implements Filter {
        public NotIn {
            requireField(field);
            values = Values.requireValues(field, values);
        }
    }

    /** The field is a string that contains the text. */
    record Contains(String field, String text) implements Filter {
        public Contains {
            requireField(field);
            Objects.requireNonNull(text, "text");
        }
    }

    /** Every operand matches. */
    record And(List<Filter> operands) implements Filter {
        public And {
            operands = requireOperands(operands);
        }
    }

    /** At least one operand matches. */
    record Or(List<Filter> operands) implements Filter {
        public Or {
            operands = requireOperands(operands);
        }
    }

    /** The operand does not match. */
    record Not(Filter operand) implements Filter {
        public Not {
            Objects.requireNonNull(operand, "operand");
        }
    }

    /**
     * The field equals the value.
     *
     * @param field the metadata field
     * @param value a string, number or UUID
     * @return the filter
     * @throws IllegalArgumentException if the field is null or empty or the value of another type
     */
    static Filter eq(String field, Object value) {
        return new Equal(field, value);
    }

    /**
     * The field is absent or differs from the value.
     *
     * @param field the metadata field
     * @param value a string, number or UUID
     * @return the filter
     * @throws IllegalArgumentException as for {@link #eq(String, Object)}
     */
    static Filter ne(String field, Object value) {
        return new NotEqual(field, value);
    }

    /**
     * The field is greater than the value.
     *
     * @param field the metadata field
     * @param value a string, number or UUID
     * @return the filter
     * @throws IllegalArgumentException as for {@link #eq(String, Object)}
     */
    static Filter gt(String field, Object value) {
        return new Range(field, value, false, null, false);
    }

    /**
     * The field is greater than or equal to the value.
     *
     * @param field the metadata field
     * @param value a string, number or UUID
     * @return the filter
     * @throws IllegalArgumentException as for {@link #eq(String, Object)}
     */
    static Filter gte(String field, Object value) {
        return new Range(field, value, true, null, false);
    }

    /**
     * The field is less than the value.
     *
     * @param field the metadata field
     * @param value a string, number or UUID
     * @return the filter
     * @throws IllegalArgumentException as for {@link #eq(String, Object)}
     */
    static Filter lt(String field, Object value) {
        return new Range(field, null, false, value, false);
    }

    /**
     * The field is less than or equal to the value.
     *
     * @param field the metadata field
     * @param value a string, number or UUID
     * @return the filter
     * @throws IllegalArgumentException as for {@link #eq(String, Object)}
     */
    static Filter lte(String field, Object value) {
        return new Range(field, null, false, value, true);
    }

    /**
     * The field lies between two values, both included.
     *
     * @param field the metadata field
     * @param lower the least value
     * @param upper the greatest value
     * @return the filter
     * @throws IllegalArgumentException as for {@link #eq(String, Object)}
     */
    static Filter between(String field, Object lower, Object upper) {
        Objects.requireNonNull(lower, "lower");
        Objects.requireNonNull(upper, "upper");
        return new Range(field, lower, true, upper, true);
    }

    /**
     * The field equals one of the values.
     *
     * @param field the metadata field
     * @param values strings, numbers or UUIDs, at least one
     * @return the filter
     * @throws IllegalArgumentException as for {@link #eq(String, Object)}, or if there are no values
     */
    static Filter in(String field, Collection<?> values) {
        return new In(field, Values.copy(values));
    }

    /**
     * The field is absent or equals none of the values.
     *
     * @param field the metadata field
     * @param values strings, numbers or UUIDs, at least one
     * @return the filter
     * @throws IllegalArgumentException as for {@link #in(String, Collection)}
     */
    static Filter notIn(String field, Collection<?> values) {
        return new NotIn(field, Values.copy(values));
    }

    /**
     * The field is a string containing the text.
     *
     * @param field the metadata field
     * @param text the text looked for
     * @return the filter
     * @throws IllegalArgumentException if the field is null or empty
     * @throws NullPointerException if text is null
     */
    static Filter contains(String field, String text) {
        return new Contains(field, text);
    }

    /**
     * Every operand matches.
     *
     * @param operands at least one filter
     * @return the filter
     * @throws IllegalArgumentException if there are no operands or one is null
     */
    static Filter and(Filter... operands) {
        return new And(operands == null ? null : Arrays.asList(operands));
    }

    /**
     * At least one operand matches.
     *
     * @param operands at least one filter
     * @return the filter
     * @throws IllegalArgumentException if there are no operands or one is null
     */
    static Filter or(Filter... operands) {
        return new Or(operands == null ? null : Arrays.asList(operands));
    }

    /**
     * The operand does not match.
     *
     * @param operand the filter
     * @return the filter
     * @throws NullPointerException if operand is null
     */
    static Filter not(Filter operand) {
        return new Not(operand);
    }

    private static void requireField(String field) {
        if (field == null || field.isEmpty()) {
            throw new IllegalArgumentException("a filter's field must not be null or empty");
        }
    }

    private static List<Filter> requireOperands(List<Filter> operands) {
        if (operands == null || operands.isEmpty()) {
            throw new IllegalArgumentException("and/or needs at least one operand");
        }
        for (Filter operand : operands) {
            if (operand == null) {
                throw new IllegalArgumentException("and/or operands must not be null");
            }
        }
        return List.copyOf(operands);
    }
}
