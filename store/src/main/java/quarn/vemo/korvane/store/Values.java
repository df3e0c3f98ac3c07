package quarn.vemo.korvane.store;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.DataInputStream;
import java.io.DataOutputStream;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.math.BigDecimal;
import java.util.ArrayList;
import java.util.Collection;
import java.util.Comparator;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.UUID;

/**
 * Metadata values: the types accepted, their comparable form (numbers as {@link BigDecimal}s without trailing
 * zeros, UUIDs as their text) and their encoding in the database, which keeps each value's own type.
 */
final class Values {
    private static final byte STRING = 'S';
    private static final byte INT = 'I';
    private static final byte LONG = 'L';
    private static final byte FLOAT = 'F';
    private static final byte DOUBLE = 'D';
    private static final byte UUID_VALUE = 'U';

    /** Numbers before strings; within a kind the natural order. Only for comparable forms. */
    static final Comparator<Object> ORDER = (a, b) -> {
        boolean aNumber = a instanceof BigDecimal;
        boolean bNumber = b instanceof BigDecimal;
        if (aNumber != bNumber) {
            return aNumber ? -1 : 1;
        }
        return aNumber ? ((BigDecimal) a).compareTo((BigDecimal) b) : ((String) a).compareTo((String) b);
    };

    private Values() {}

    static void requireValue(Object value) {
        comparable(value);
    }

    static List<Object> copy(Collection<?> values) {
        return values == null ? null : new ArrayList<>(values);
    }

    static List<Object> requireValues(String field, List<Object> values) {
        if (values == null || values.isEmpty()) {
            throw new IllegalArgumentException("in/notIn on '" + field + "' needs at least one value");
        }
        for (Object value : values) {
            requireValue(value);
        }
        return List.copyOf(values);
    }

    /**
     * The form a value is compared in: a {@link BigDecimal} without trailing zeros for numbers, the text for strings
     * and UUIDs.
     *
     * @throws IllegalArgumentException for null, NaN, infinite numbers and other types
     */
    static Object comparable(Object value) {
        if (value instanceof String text) {
            return text;
        }
        if (value instanceof UUID uuid) {
            return uuid.toString();
        }
        if (value instanceof Integer || value instanceof Long || value instanceof Short || value instanceof Byte) {
            return BigDecimal.valueOf(((Number) value).longValue()).stripTrailingZeros();
        }
        if (value instanceof Float || value instanceof Double) {
            double number = ((Number) value).doubleValue();
            if (Double.isNaN(number) || Double.isInfinite(number)) {
                throw new IllegalArgumentException("metadata numbers must be finite, not " + value);
            }
            // A float's decimal text, so that 1.1f equals 1.1 as its user wrote both.
            return new BigDecimal(value.toString()).stripTrailingZeros();
        }
        if (value instanceof BigDecimal decimal) {
            return decimal.stripTrailingZeros();
        }
        throw new IllegalArgumentException("metadata values are strings, numbers or UUIDs, not "
                + (value == null ? "null" : value.getClass().getName() + " (" + value + ")"));
    }

    /** Field names and comparable values alternating, in a compact array kept in memory per entry. */
    static Object[] row(Map<String, ?> metadata) {
        Object[] row = new Object[metadata.size() * 2];
        int i = 0;
        for (Map.Entry<String, ?> field : metadata.entrySet()) {
            row[i++] = field.getKey().intern();
            row[i++] = comparable(field.getValue());
        }
        return row;
    }

    /** The comparable value of a field in a row, or null. */
    static Object field(Object[] row, String field) {
        for (int i = 0; i < row.length; i += 2) {
            if (row[i].equals(field)) {
                return row[i + 1];
            }
        }
        return null;
    }

    /** The metadata validated and copied in its order. */
    static Map<String, Object> checked(Map<String, ?> metadata) {
        Map<String, Object> copy = new LinkedHashMap<>();
        if (metadata != null) {
            for (Map.Entry<String, ?> field : metadata.entrySet()) {
                if (field.getKey() == null || field.getKey().isEmpty()) {
                    throw new IllegalArgumentException("metadata field names must not be null or empty");
                }
                try {
                    comparable(field.getValue());
                } catch (IllegalArgumentException wrong) {
                    throw new IllegalArgumentException("metadata field '" + field.getKey() + "': "
                            + wrong.getMessage(), wrong);
                }
                copy.put(field.getKey(), field.getValue());
            }
        }
        return copy;
    }

    static byte[] encode(Map<String, Object> metadata) {
        ByteArrayOutputStream bytes = new ByteArrayOutputStream(16 + metadata.size() * 24);
        try (DataOutputStream out = new DataOutputStream(bytes)) {
            out.writeInt(metadata.size());
            for (Map.Entry<String, Object> field : metadata.entrySet()) {
                out.writeUTF(field.getKey());
                Object value = field.getValue();
                if (value instanceof String text) {
                    out.writeByte(STRING);
                    writeLongText(out, text);
                } else if (value instanceof UUID uuid) {
                    out.writeByte(UUID_VALUE);
                    out.writeLong(uuid.getMostSignificantBits());
                    out.writeLong(uuid.getLeastSignificantBits());
                } else if (value instanceof Integer || value instanceof Short || value instanceof Byte) {
                    out.writeByte(INT);
                    out.writeInt(((Number) value).intValue());
                } else if (value instanceof Long number) {
                    out.writeByte(LONG);
                    out.writeLong(number);
                } else if (value instanceof Float number) {
                    out.writeByte(FLOAT);
                    out.writeFloat(number);
                } else if (value instanceof Double number) {
                    out.writeByte(DOUBLE);
                    out.writeDouble(number);
                } else {
                    throw new IllegalArgumentException("cannot store metadata value " + value);
                }
            }
        } catch (IOException impossible) {
            throw new UncheckedIOException(impossible);
        }
        return bytes.toByteArray();
    }

    static Map<String, Object> decode(byte[] encoded) {
        Map<String, Object> metadata = new LinkedHashMap<>();
        if (encoded == null) {
            return metadata;
        }
        try (DataInputStream in = new DataInputStream(new ByteArrayInputStream(encoded))) {
            int count = in.readInt();
            for (int i = 0; i < count; i++) {
                String name = in.readUTF();
                byte tag = in.readByte();
                Object value = switch (tag) {
                    case STRING -> readLongText(in);
                    case UUID_VALUE -> new UUID(in.readLong(), in.readLong());
                    case INT -> in.readInt();
                    case LONG -> in.readLong();
                    case FLOAT -> in.readFloat();
                    case DOUBLE -> in.readDouble();
                    default -> throw new IllegalStateException("unknown metadata type tag " + tag + " of '" + name
                            + "'");
                };
                metadata.put(name, value);
            }
        } catch (IOException damaged) {
            throw new UncheckedIOException("damaged metadata in the database", damaged);
        }
        return metadata;
    }

    /** writeUTF stops at 65,535 bytes; metadata strings may be longer. */
    private static void writeLongText(DataOutputStream out, String text) throws IOException {
        byte[] utf8 = text.getBytes(java.nio.charset.StandardCharsets.UTF_8);
        out.writeInt(utf8.length);
        out.write(utf8);
    }

    private static String readLongText(DataInputStream in) throws IOException {
        byte[] utf8 = new byte[in.readInt()];
        in.readFully(utf8);
        return new String(utf8, java.nio.charset.StandardCharsets.UTF_8);
    }
}
