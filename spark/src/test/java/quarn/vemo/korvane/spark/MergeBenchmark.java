package quarn.vemo.korvane.spark;

import java.io.ByteArrayOutputStream;
import java.io.ByteArrayInputStream;
import java.util.Random;
import org.apache.spark.SparkConf;
import org.apache.spark.serializer.DeserializationStream;
import org.apache.spark.serializer.JavaSerializer;
import org.apache.spark.serializer.KryoSerializer;
import org.apache.spark.serializer.SerializationStream;
import org.apache.spark.serializer.Serializer;
import org.apache.spark.serializer.SerializerInstance;
import scala.reflect.ClassTag;
import scala.reflect.ClassTag$;

/**
 * The cost of merging per-shard results into the global top k, as the search's reduce side does: for N shards, each
 * query's N lists of k neighbours are merged into one, timed over many queries; and the size of one list as Spark's
 * default (Java) serializer ships it through the shuffle.
 *
 * <p>Run from the module: {@code java -cp target/test-classes:target/korvane-spark-VERSION.jar
 * quarn.vemo.korvane.spark.MergeBenchmark [k]}.
 */
public final class MergeBenchmark {
    private MergeBenchmark() {}

    public static void main(String[] args) throws Exception {
        int k = args.length > 0 ? Integer.parseInt(args[0]) : 10;
        Random random = new Random(1);
        for (int shards : new int[] {8, 32, 128, 512, 1024}) {
            int queries = Math.max(200, 400_000 / shards);
            // Each shard's list: k ascending distances around a query-specific scale, keys unique over shards.
            Neighbours[][] lists = new Neighbours[queries][shards];
            for (int q = 0; q < queries; q++) {
                for (int s = 0; s < shards; s++) {
                    Neighbours list = new Neighbours((long) q, k);
                    float distance = random.nextFloat() * 0.2f + 0.3f;
                    for (int i = 0; i < k; i++) {
                        distance += random.nextFloat() * 0.01f;
                        list.offer((long) s << 32 | i, distance);
                    }
                    lists[q][s] = list;
                }
            }
            long best = Long.MAX_VALUE;
            long sink = 0;
            for (int round = 0; round < 7; round++) {
                long start = System.nanoTime();
                for (int q = 0; q < queries; q++) {
                    Neighbours merged = new Neighbours((long) q, k);
                    for (Neighbours list : lists[q]) {
                        merged.merge(list);
                    }
                    sink += merged.key(0);
                }
                best = Math.min(best, System.nanoTime() - start);
            }
            double perQuery = best / (double) queries;
            System.out.printf("k %d, %4d shards: %8.1f us per query merge (%.1f ns per shard list) [%d]%n", k, shards,
                    perQuery / 1e3, perQuery / shards, sink & 1);
        }
        System.out.println(shuffled(new JavaSerializer(new SparkConf()), k, random));
        System.out.println(shuffled(new KryoSerializer(new SparkConf()), k, random));
    }

    /** The bytes of one list in a shuffle stream, and the time to read it back, with one of Spark's serializers. */
    private static String shuffled(Serializer serializer, int k, Random random) {
        int records = 100_000;
        ClassTag<Neighbours> tag = ClassTag$.MODULE$.apply(Neighbours.class);
        SerializerInstance instance = serializer.newInstance();
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        SerializationStream out = instance.serializeStream(bytes);
        for (int r = 0; r < records; r++) {
            Neighbours list = new Neighbours((long) r, k);
            for (int i = 0; i < k; i++) {
                list.offer(random.nextLong(), random.nextFloat());
            }
            out.writeObject(list, tag);
        }
        out.close();
        byte[] stream = bytes.toByteArray();
        long best = Long.MAX_VALUE;
        for (int round = 0; round < 5; round++) {
            long start = System.nanoTime();
            DeserializationStream in = instance.deserializeStream(new ByteArrayInputStream(stream));
            for (int r = 0; r < records; r++) {
                in.readObject(tag);
            }
            in.close();
            best = Math.min(best, System.nanoTime() - start);
        }
        return String.format("a list of %d through %s: %.0f bytes and %.2f us to read, per list (keys and "
                + "distances alone: %d bytes)", k, serializer.getClass().getSimpleName(),
                stream.length / (double) records, best / 1e3 / records, k * 12);
    }
}
