// SPDX-License-Identifier: GPL-2.0
/*
 * The board bridge: an SPI controller (bus 1, one chip select) and an I2C adapter (bus 1) whose
 * every message goes to the board's process in user space through /dev/boardbridge, and whose
 * answer comes back from it. The kernel's own spidev and i2c-dev sit on top, so that programs
 * meet the real drivers while the board they talk to is a simulated one.
 *
 * One message is in flight at a time. The process reads the request, runs it and writes the
 * answer; a message that gets no answer within timeout_ms fails with -ETIMEDOUT, and a late
 * answer to it is refused, so that nothing in the guest waits for ever, whatever the process
 * does meanwhile. A fatal signal ends the sender's wait at once. With no process attached, or
 * when it goes away during the message, the message fails with -EIO. Only error numbers and
 * counts that the message allows come back from the process; anything else is -EPROTO.
 *
 * The controller plays a plain SoC SPI block: modes 0 to 3 and an active-high chip select, 8-bit
 * words only, as most simple ARM SoC controllers declare them; no LSB-first, no 3-wire, no
 * dual or quad lines. The adapter plays a plain I2C master: plain I2C and SMBus emulated on it,
 * no 10-bit addresses; an address that does not acknowledge gives -ENXIO, as adapter drivers
 * report it.
 */
#include <linux/fs.h>
#include <linux/i2c.h>
#include <linux/jiffies.h>
#include <linux/kref.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/platform_device.h>
#include <linux/poll.h>
#include <linux/slab.h>
#include <linux/spi/spi.h>
#include <linux/uaccess.h>
#include <linux/version.h>
#include <linux/wait.h>

#include "bridge_abi.h"

#define BB_TIMEOUT_MIN_MS 10
#define BB_TIMEOUT_MAX_MS 60000
/* The highest error number of the kernel's own: anything past it never reaches user space. */
#define BB_MAX_ERRNO 133

static unsigned int timeout_ms = 2000;

static int bb_set_timeout(const char *val, const struct kernel_param *kp)
{
	return param_set_uint_minmax(val, kp, BB_TIMEOUT_MIN_MS, BB_TIMEOUT_MAX_MS);
}

static const struct kernel_param_ops bb_timeout_ops = {
	.set = bb_set_timeout,
	.get = param_get_uint,
};

module_param_cb(timeout_ms, &bb_timeout_ops, &timeout_ms, 0644);
MODULE_PARM_DESC(timeout_ms, "how long a message waits for the board's answer (10 to 60000)");

#define BB_BUS 1

/*
 * One message on the bridge. The sender owns it; a reader copying its request out holds a
 * reference of its own, so that a board stuck in that copy never holds up the sender.
 */
struct bb_msg {
	struct kref ref;
	void *request;
	size_t request_len;
	u32 seq;
	/* The fields below are under bb_lock. */
	enum { BB_WAITING, BB_READING, BB_READ } state;
	bool board_gone;
	void *answer;
	size_t answer_len;
};

static DEFINE_MUTEX(bb_one_message); /* one sender at a time */
static DEFINE_MUTEX(bb_lock);        /* the fields below and the current message's */
static DECLARE_WAIT_QUEUE_HEAD(bb_request_wait);
static DECLARE_WAIT_QUEUE_HEAD(bb_answer_wait);
static bool bb_attached;
static u32 bb_seq;
static struct bb_msg *bb_current;
static bool bb_pending; /* bb_current waits to be read */

static struct platform_device *bb_pdev;
static struct spi_controller *bb_spi;
static struct spi_device *bb_spi_dev;
static struct i2c_adapter bb_adapter;

static struct bb_msg *bb_msg_new(size_t request_len)
{
	struct bb_msg *m = kzalloc(sizeof(*m), GFP_KERNEL);

	if (!m)
		return NULL;
	m->request = kvzalloc(request_len, GFP_KERNEL);
	if (!m->request) {
		kfree(m);
		return NULL;
	}
	kref_init(&m->ref);
	m->request_len = request_len;
	return m;
}

static void bb_msg_free(struct kref *ref)
{
	struct bb_msg *m = container_of(ref, struct bb_msg, ref);

	kvfree(m->answer);
	kvfree(m->request);
	kfree(m);
}

static void bb_msg_put(struct bb_msg *m)
{
	kref_put(&m->ref, bb_msg_free);
}

/*
 * Hands the message to the process and waits for its answer, for timeout_ms at most; a fatal
 * signal ends the wait at once. 0 with m->answer set, or a negative errno.
 */
static int bb_round_trip(struct bb_msg *m)
{
	struct bb_request *rq = m->request;
	long left;
	int status;

	if (mutex_lock_killable(&bb_one_message))
		return -EINTR;
	mutex_lock(&bb_lock);
	if (!bb_attached) {
		mutex_unlock(&bb_lock);
		mutex_unlock(&bb_one_message);
		return -EIO;
	}
	rq->seq = ++bb_seq;
	m->seq = rq->seq;
	bb_current = m;
	WRITE_ONCE(bb_pending, true);
	mutex_unlock(&bb_lock);
	wake_up_interruptible(&bb_request_wait);

	left = wait_event_killable_timeout(bb_answer_wait,
					   READ_ONCE(m->answer) || READ_ONCE(m->board_gone),
					   msecs_to_jiffies(READ_ONCE(timeout_ms)));

	mutex_lock(&bb_lock);
	if (m->answer)
		status = 0;
	else if (left < 0)
		status = -EINTR;
	else if (m->board_gone)
		status = -EIO;
	else
		status = -ETIMEDOUT;
	/* A late answer finds no message of its number and is refused. */
	bb_current = NULL;
	WRITE_ONCE(bb_pending, false);
	mutex_unlock(&bb_lock);
	mutex_unlock(&bb_one_message);
	return status;
}

/*
 * Checks an answer: a known error number, or a count that the message allows (most) with the
 * bytes the message reads (want_bytes) behind it. The result, or -EPROTO.
 */
static int bb_answer_result(struct bb_msg *m, size_t want_bytes, int most)
{
	const struct bb_answer *a = m->answer;

	if (m->answer_len < sizeof(*a)) {
		pr_warn_ratelimited("boardbridge: an answer of %zu bytes, shorter than its header\n",
				    m->answer_len);
		return -EPROTO;
	}
	if (a->result < -BB_MAX_ERRNO || a->result > most) {
		pr_warn_ratelimited("boardbridge: the board's result %d is no error number and no count up to %d: EPROTO\n",
				    a->result, most);
		return -EPROTO;
	}
	if (a->result < 0)
		return a->result;
	if (a->bytes != want_bytes || m->answer_len != sizeof(*a) + want_bytes) {
		pr_warn_ratelimited("boardbridge: an answer of %zu bytes that says %u, for a message that reads %zu: EPROTO\n",
				    m->answer_len - sizeof(*a), a->bytes, want_bytes);
		return -EPROTO;
	}
	return a->result;
}

static int bb_transfer_one_message(struct spi_controller *ctlr, struct spi_message *msg)
{
	struct spi_transfer *t;
	struct bb_request *rq;
	struct bb_spi_item *item;
	size_t count = 0, out = 0, in = 0, total = 0;
	struct bb_msg *m;
	u8 *data;
	int status;

	list_for_each_entry(t, &msg->transfers, transfer_list) {
		++count;
		total += t->len;
		if (t->tx_buf)
			out += t->len;
		if (t->rx_buf)
			in += t->len;
	}
	if (count > BB_MAX_ITEMS || out > BB_MAX_DATA || in > BB_MAX_DATA || total > INT_MAX) {
		status = -EMSGSIZE;
		goto done;
	}
	m = bb_msg_new(sizeof(*rq) + count * sizeof(*item) + out);
	if (!m) {
		status = -ENOMEM;
		goto done;
	}
	rq = m->request;
	rq->magic = BB_REQUEST_MAGIC;
	rq->kind = BB_KIND_SPI;
	rq->count = count;
	rq->mode = msg->spi->mode;
	rq->bytes = out;
	item = (struct bb_spi_item *)(rq + 1);
	data = (u8 *)(item + count);
	list_for_each_entry(t, &msg->transfers, transfer_list) {
		item->len = t->len;
		item->speed_hz = t->speed_hz;
		item->delay_ns = spi_delay_to_ns(&t->delay, t);
		item->cs_change_delay_ns = spi_delay_to_ns(&t->cs_change_delay, t);
		item->word_delay_ns = spi_delay_to_ns(&t->word_delay, t);
		item->bits_per_word = t->bits_per_word;
		item->cs_change = t->cs_change;
		item->has_tx = t->tx_buf != NULL;
		item->has_rx = t->rx_buf != NULL;
		if (t->tx_buf) {
			memcpy(data, t->tx_buf, t->len);
			data += t->len;
		}
		++item;
	}

	status = bb_round_trip(m);
	if (status == 0)
		status = bb_answer_result(m, in, total);
	if (status >= 0) {
		data = (u8 *)m->answer + sizeof(struct bb_answer);
		list_for_each_entry(t, &msg->transfers, transfer_list) {
			if (t->rx_buf) {
				memcpy(t->rx_buf, data, t->len);
				data += t->len;
			}
		}
		msg->actual_length = status;
		status = 0;
	}
	bb_msg_put(m);
done:
	/* The message's status says it failed: the core logs a failed return on top. */
	msg->status = status;
	spi_finalize_current_message(ctlr);
	return 0;
}

static int bb_i2c_xfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num)
{
	struct bb_request *rq;
	struct bb_i2c_item *item;
	size_t out = 0, in = 0;
	struct bb_msg *m;
	u8 *data;
	int i, status;

	if (num <= 0 || num > BB_MAX_ITEMS)
		return -EINVAL;
	for (i = 0; i < num; ++i) {
		/* The board would have to say the length as it reads: it has no way to. */
		if (msgs[i].flags & I2C_M_RECV_LEN)
			return -EOPNOTSUPP;
		if (msgs[i].flags & I2C_M_RD)
			in += msgs[i].len;
		else
			out += msgs[i].len;
	}
	if (out > BB_MAX_DATA || in > BB_MAX_DATA)
		return -EMSGSIZE;
	m = bb_msg_new(sizeof(*rq) + num * sizeof(*item) + out);
	if (!m)
		return -ENOMEM;
	rq = m->request;
	rq->magic = BB_REQUEST_MAGIC;
	rq->kind = BB_KIND_I2C;
	rq->count = num;
	rq->bytes = out;
	item = (struct bb_i2c_item *)(rq + 1);
	data = (u8 *)(item + num);
	for (i = 0; i < num; ++i, ++item) {
		item->addr = msgs[i].addr;
		item->flags = msgs[i].flags;
		item->len = msgs[i].len;
		if (!(msgs[i].flags & I2C_M_RD)) {
			memcpy(data, msgs[i].buf, msgs[i].len);
			data += msgs[i].len;
		}
	}

	status = bb_round_trip(m);
	if (status == 0)
		status = bb_answer_result(m, in, num);
	if (status >= 0) {
		data = (u8 *)m->answer + sizeof(struct bb_answer);
		for (i = 0; i < num; ++i) {
			if (msgs[i].flags & I2C_M_RD) {
				memcpy(msgs[i].buf, data, msgs[i].len);
				data += msgs[i].len;
			}
		}
	}
	bb_msg_put(m);
	return status;
}

static u32 bb_i2c_func(struct i2c_adapter *adap)
{
	return I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;
}

static const struct i2c_algorithm bb_i2c_algo = {
	.master_xfer = bb_i2c_xfer,
	.functionality = bb_i2c_func,
};

static int bb_open(struct inode *inode, struct file *file)
{
	int status = 0;

	mutex_lock(&bb_lock);
	if (bb_attached)
		status = -EBUSY;
	else
		bb_attached = true;
	mutex_unlock(&bb_lock);
	return status;
}

static int bb_release(struct inode *inode, struct file *file)
{
	mutex_lock(&bb_lock);
	bb_attached = false;
	if (bb_current)
		WRITE_ONCE(bb_current->board_gone, true);
	mutex_unlock(&bb_lock);
	wake_up(&bb_answer_wait);
	return 0;
}

/* Lock-free, as a wait condition must be; bb_read checks again under bb_lock. */
static bool bb_request_ready(void)
{
	return READ_ONCE(bb_pending);
}

static ssize_t bb_read(struct file *file, char __user *buf, size_t n, loff_t *pos)
{
	struct bb_msg *m;
	ssize_t status;

	for (;;) {
		if ((file->f_flags & O_NONBLOCK) && !bb_request_ready())
			return -EAGAIN;
		if (wait_event_interruptible(bb_request_wait, bb_request_ready()))
			return -ERESTARTSYS;
		mutex_lock(&bb_lock);
		m = bb_current;
		if (m && m->state == BB_WAITING)
			break;
		mutex_unlock(&bb_lock);
	}
	if (n < m->request_len) {
		mutex_unlock(&bb_lock);
		return -EMSGSIZE;
	}
	m->state = BB_READING;
	WRITE_ONCE(bb_pending, false);
	kref_get(&m->ref);
	mutex_unlock(&bb_lock);

	/* Outside the lock: the board's buffer may take any time to be paid in. */
	status = copy_to_user(buf, m->request, m->request_len) ? -EFAULT : m->request_len;

	mutex_lock(&bb_lock);
	m->state = status < 0 ? BB_WAITING : BB_READ;
	if (status < 0 && bb_current == m)
		WRITE_ONCE(bb_pending, true); /* another read may take it */
	mutex_unlock(&bb_lock);
	bb_msg_put(m);
	return status;
}

static __poll_t bb_poll(struct file *file, poll_table *wait)
{
	poll_wait(file, &bb_request_wait, wait);
	return (bb_request_ready() ? EPOLLIN | EPOLLRDNORM : 0) | EPOLLOUT | EPOLLWRNORM;
}

static ssize_t bb_write(struct file *file, const char __user *buf, size_t n, loff_t *pos)
{
	struct bb_answer *a;
	ssize_t status = n;

	if (n < sizeof(*a) || n > sizeof(*a) + BB_MAX_DATA)
		return -EINVAL;
	a = kvmalloc(n, GFP_KERNEL);
	if (!a)
		return -ENOMEM;
	if (copy_from_user(a, buf, n)) {
		kvfree(a);
		return -EFAULT;
	}
	if (a->magic != BB_ANSWER_MAGIC) {
		kvfree(a);
		return -EINVAL;
	}
	mutex_lock(&bb_lock);
	if (bb_current && bb_current->state == BB_READ && !bb_current->answer &&
	    a->seq == bb_current->seq) {
		bb_current->answer_len = n;
		WRITE_ONCE(bb_current->answer, a);
		a = NULL;
	} else {
		status = -ESTALE; /* its message timed out, or no such message */
	}
	mutex_unlock(&bb_lock);
	kvfree(a);
	if (status >= 0)
		wake_up(&bb_answer_wait);
	return status;
}

static const struct file_operations bb_fops = {
	.owner = THIS_MODULE,
	.open = bb_open,
	.release = bb_release,
	.read = bb_read,
	.write = bb_write,
	.poll = bb_poll,
	.llseek = noop_llseek,
};

static struct miscdevice bb_misc = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "boardbridge",
	.fops = &bb_fops,
};

static int __init bb_init(void)
{
	struct spi_board_info info = {
		/* No driver claims this name: user space binds spidev through driver_override. */
		.modalias = "boardbridge",
		/* spidev's speed until a program sets one, as the board's model has it */
		.max_speed_hz = 1000000,
		.bus_num = BB_BUS,
		.chip_select = 0,
	};
	int status;

	status = misc_register(&bb_misc);
	if (status)
		return status;
	bb_pdev = platform_device_register_simple("boardbridge", -1, NULL, 0);
	if (IS_ERR(bb_pdev)) {
		status = PTR_ERR(bb_pdev);
		goto no_pdev;
	}

	bb_spi = spi_alloc_master(&bb_pdev->dev, 0);
	if (!bb_spi) {
		status = -ENOMEM;
		goto no_spi;
	}
	bb_spi->bus_num = BB_BUS;
	bb_spi->num_chipselect = 1;
	bb_spi->mode_bits = SPI_CPOL | SPI_CPHA | SPI_CS_HIGH;
	bb_spi->bits_per_word_mask = SPI_BPW_MASK(8);
	bb_spi->max_speed_hz = 50000000;
	bb_spi->transfer_one_message = bb_transfer_one_message;
	status = spi_register_controller(bb_spi);
	if (status) {
		spi_controller_put(bb_spi);
		goto no_spi;
	}
	bb_spi_dev = spi_new_device(bb_spi, &info);
	if (!bb_spi_dev) {
		status = -ENODEV;
		goto no_spi_dev;
	}

	bb_adapter.owner = THIS_MODULE;
	bb_adapter.algo = &bb_i2c_algo;
	bb_adapter.dev.parent = &bb_pdev->dev;
	bb_adapter.nr = BB_BUS;
	strscpy(bb_adapter.name, "boardbridge", sizeof(bb_adapter.name));
	status = i2c_add_numbered_adapter(&bb_adapter);
	if (status)
		goto no_i2c;
	return 0;

no_i2c:
	spi_unregister_device(bb_spi_dev);
no_spi_dev:
	spi_unregister_controller(bb_spi);
no_spi:
	platform_device_unregister(bb_pdev);
no_pdev:
	misc_deregister(&bb_misc);
	return status;
}

static void __exit bb_exit(void)
{
	i2c_del_adapter(&bb_adapter);
	spi_unregister_device(bb_spi_dev);
	spi_unregister_controller(bb_spi);
	platform_device_unregister(bb_pdev);
	misc_deregister(&bb_misc);
}

module_init(bb_init);
module_exit(bb_exit);
MODULE_DESCRIPTION("SPI controller and I2C adapter answered by a board in user space");
MODULE_LICENSE("GPL");
