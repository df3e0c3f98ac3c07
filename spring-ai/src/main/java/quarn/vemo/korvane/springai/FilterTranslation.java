package quarn.vemo.korvane.springai;

import java.util.ArrayList;
import java.util.Collection;
import java.util.Date;
import java.util.List;

import org.springframework.ai.vectorstore.filter.Filter.Expression;
import org.springframework.ai.vectorstore.filter.Filter.ExpressionType;
import org.springframework.ai.vectorstore.filter.Filter.Group;
import org.springframework.ai.vectorstore.filter.Filter.Key;
import org.springframework.ai.vectorstore.filter.Filter.Operand;
import org.springframework.ai.vectorstore.filter.Filter.Value;

import quarn.vemo.korvane.store.Filter;

/**
 * Turns Spring AI's filter expressions into the store's {@link Filter}s, and Spring AI's metadata values into the
 * store's. Stateless and thread-safe.
 *
 * <p>The store keeps strings, numbers and UUIDs; booleans are kept as the strings {@code "true"} and
 * {@code "false"} and dates as ISO-8601 instants ({@link java.time.Instant#toString()}), on both sides, so that a
 * filter on a boolean or a date finds the documents added with one. {@code ISNULL} (the key is absent) and
 * {@code ISNOTNULL} become "the key holds no number or string" and its negation, since every stored value is one or
 * the other.
 */
final class FilterTranslation {
    private FilterTranslation() {}

    /**
     * The store's filter for an expression.
     *
     * @throws IllegalArgumentException for an operand the store cannot compare (a list outside IN/NIN, a map), an
     *     expression whose left side is not a key, or an empty IN list
     */
    static Filter translate(Expression expression) {
        ExpressionType type = expression.type();
        return switch (type) {
            case AND -> Filter.and(translate(expression.left()), translate(expression.right()));
            case OR -> Filter.or(translate(expression.left()), translate(expression.right()));
            case NOT -> Filter.not(translate(expression.left()));
            case EQ -> Filter.eq(key(expression), scalar(expression));
            case NE -> Filter.ne(key(expression), scalar(expression));
            case GT -> Filter.gt(key(expression), scalar(expression));
            case GTE -> Filter.gte(key(expression), scalar(expression));
            case LT -> Filter.lt(key(expression), scalar(expression));
            case LTE -> Filter.lte(key(expression), scalar(expression));
            case IN -> Filter.in(key(expression), list(expression));
            case NIN -> Filter.notIn(key(expression), list(expression));
            case ISNOTNULL -> present(key(expression));
            case ISNULL -> Filter.not(present(key(expression)));
        };
    }

    /** A value of a document's metadata as the store keeps it, or null when the store cannot keep it. */
    static Object storedValue(Object value) {
        if (value instanceof Boolean || value instanceof Character) {
            return value.toString();
        }
        if (value instanceof Date date) {
            return date.toInstant().toString();
        }
        return value;
    }

    private static Filter translate(Operand operand) {
        if (operand instanceof Expression expression) {
            return translate(expression);
        }
        if (operand instanceof Group group) {
            return translate(group.content());
        }
        throw new IllegalArgumentException("expected a filter expression, not " + operand);
    }

    /** Every number and every string (and so UUID) is at least one of these two bounds. */
    private static Filter present(String key) {
        return Filter.or(Filter.gte(key, -Double.MAX_VALUE), Filter.gte(key, ""));
    }

    private static String key(Expression expression) {
        if (!(expression.left() instanceof Key key)) {
            throw new IllegalArgumentException("the left side of " + expression + " must be a metadata key");
        }
        return key.key();
    }

    private static Object scalar(Expression expression) {
        if (!(expression.right() instanceof Value value)) {
            throw new IllegalArgumentException("the right side of " + expression + " must be a value");
        }
        Object stored = storedValue(value.value());
        if (stored instanceof Collection<?>) {
            throw new IllegalArgumentException(expression.type() + " on '" + key(expression)
                    + "' takes one value, not a list (use IN)");
        }
        return stored;
    }

    private static List<Object> list(Expression expression) {
        if (!(expression.right() instanceof Value value)) {
            throw new IllegalArgumentException("the right side of " + expression + " must be a value list");
        }
        List<Object> values = new ArrayList<>();
        if (value.value() instanceof Collection<?> items) {
            for (Object item : items) {
                values.add(storedValue(item));
            }
        } else {
            values.add(storedValue(value.value()));
        }
        return values;
    }
}
