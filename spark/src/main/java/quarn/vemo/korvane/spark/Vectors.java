package quarn.vemo.korvane.spark;

import java.util.List;
import org.apache.spark.sql.Row;
import org.apache.spark.sql.types.ArrayType;
import org.apache.spark.sql.types.ByteType;
import org.apache.spark.sql.types.DataType;
import org.apache.spark.sql.types.DataTypes;
import org.apache.spark.sql.types.DoubleType;
import org.apache.spark.sql.types.FloatType;
import org.apache.spark.sql.types.IntegerType;
import org.apache.spark.sql.types.LongType;
import org.apache.spark.sql.types.ShortType;
import org.apache.spark.sql.types.StructField;
import org.apache.spark.sql.types.StructType;

/** Checks of the columns a build or search reads, and the reading of vectors and keys out of rows. */
final class Vectors {
    private Vectors() {}

    /**
     * The field of a column, checked to exist.
     *
     * @throws IllegalArgumentException naming the column and the columns there are
     */
    static StructField field(StructType schema, String column, String what) {
        for (StructField field : schema.fields()) {
            if (field.name().equals(column)) {
                return field;
            }
        }
        throw new IllegalArgumentException(what + " have no column '" + column + "'; their columns are "
                + String.join(", ", schema.fieldNames()));
    }

    /** @throws IllegalArgumentException unless the column holds arrays of floats or doubles */
    static void requireVectors(StructType schema, String column, String what) {
        DataType type = field(schema, column, what).dataType();
        if (!(type instanceof ArrayType array && (array.elementType() instanceof FloatType
                || array.elementType() instanceof DoubleType))) {
            throw new IllegalArgumentException("column '" + column + "' of the " + what + " must be array<float> or "
                    + "array<double>, not " + type.simpleString());
        }
    }

    /** Whether a type is a Spark integral type. */
    static boolean integral(DataType type) {
        return type instanceof LongType || type instanceof IntegerType || type instanceof ShortType
                || type instanceof ByteType;
    }

    /** @throws IllegalArgumentException unless the column is integral (or a string, where strings are allowed) */
    static DataType requireId(StructType schema, String column, String what, boolean strings) {
        DataType type = field(schema, column, what).dataType();
        if (!integral(type) && !(strings && type.equals(DataTypes.StringType))) {
            throw new IllegalArgumentException("column '" + column + "' of the " + what + " must be "
                    + (strings ? "bigint, int, smallint, tinyint or string" : "bigint, int, smallint or tinyint")
                    + ", not " + type.simpleString());
        }
        return type;
    }

    /**
     * The vector of a row's column as floats, checked to have the dimensions.
     *
     * @param owner how to name the row in a message ("key 17", "query 'a'")
     * @throws IllegalArgumentException naming the row, if the vector or an element is null or its length differs
     */
    static float[] read(Row row, int column, long dimensions, String owner) {
        if (row.isNullAt(column)) {
            throw new IllegalArgumentException(owner + " has a null vector");
        }
        List<Object> elements = row.getList(column);
        if (elements.size() != dimensions) {
            throw new IllegalArgumentException(owner + " has a vector of " + elements.size() + " elements; the index has "
                    + dimensions + " dimensions");
        }
        float[] vector = new float[elements.size()];
        for (int i = 0; i < vector.length; i++) {
            Object element = elements.get(i);
            if (element == null) {
                throw new IllegalArgumentException(owner + " has a null element at " + i + " of its vector");
            }
            vector[i] = ((Number) element).floatValue();
        }
        return vector;
    }
}
