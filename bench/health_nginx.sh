# Sourced by the health benchmarks: writes an nginx configuration to
# "$1/nginx.conf" that answers GET /api/v1/health on 127.0.0.1:18081 with the
# server's own health JSON, with "$2" worker processes (default auto).
write_health_nginx_conf() {
  local dir=$1 workers=${2:-auto}
  local body='{"service":"velta-home","version":"0.1.0","contract":"1.0.0","reach":"home","sid":true,"kind":"library","library":true,"diagnostics":true}'
  cat > "$dir/nginx.conf" <<CONF
worker_processes $workers;
daemon off;
pid $dir/nginx.pid;
error_log $dir/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:18081;
    location = /api/v1/health {
      default_type application/json;
      return 200 '$body';
    }
  }
}
CONF
}
