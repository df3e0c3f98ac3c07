package quarn.vemo.korvane.spark;

import java.net.URI;
import org.apache.hadoop.fs.RawLocalFileSystem;

/**
 * Local files under the scheme {@code remotefs}: a file system the shard cache does not view in place, so that the
 * tests cover the copy to local disk that HDFS and object stores take.
 */
public final class RemoteLikeFileSystem extends RawLocalFileSystem {
    private static final URI NAME = URI.create("remotefs:///");

    @Override
    public URI getUri() {
        return NAME;
    }

    @Override
    public String getScheme() {
        return "remotefs";
    }
}
